#include "app/channels/obfuscation.h"

#include <gtest/gtest.h>

#include <set>

#include "app/channels/channel_test_support.h"
#include "app/channels/channel_text.h"

namespace corvel {
namespace {

using flutter::EncodableValue;
using testing::Map;
using testing::RecordingConsole;
using testing::RecordingResult;

// The defaults describe a working install: the executable in C:\A, udp2raw present in its native
// folder, known system folders, a launch that succeeds with PID 4242, and an empty process list.
class FakeHost : public ObfuscationHost {
  public:
    std::optional<std::u16string> executable = u"C:\\A\\corvel.exe";
    std::set<std::u16string> files = {u"C:\\A\\native\\udp2raw_mp.exe"};
    std::optional<SystemFolders> folders = SystemFolders{u"C:\\Windows", u"C:\\Windows\\System32"};
    // Folders copies this into its error out-parameter on every call, even when it also returns
    // folders.
    uint32_t foldersError = 0;
    // LaunchHidden returns this every time; LaunchFailures overwrites it with {false, error}.
    LaunchOutcome launch{true, 0, 4242};
    // Each DetachedLaunch handed to LaunchHidden, in order, so a test can prove that nothing
    // started.
    std::vector<DetachedLaunch> launches;
    // nullopt means the process snapshot could not be taken; an empty vector means it was taken
    // and held nothing.
    std::optional<std::vector<ProcessEntry>> processes = std::vector<ProcessEntry>{};
    // PIDs for which Terminate reports failure without recording them.
    std::set<uint32_t> unopenable;
    // PIDs that Terminate accepted, in call order.
    std::vector<uint32_t> terminated;

    std::optional<std::u16string> ExecutablePath() override { return executable; }
    bool FileExists(const std::u16string& path) override { return files.count(path) > 0; }
    std::optional<SystemFolders> Folders(uint32_t& error) override {
        error = foldersError;
        return folders;
    }
    LaunchOutcome LaunchHidden(const DetachedLaunch& detached) override {
        launches.push_back(detached);
        return launch;
    }
    std::optional<std::vector<ProcessEntry>> Processes() override { return processes; }
    bool Terminate(uint32_t pid) override {
        if (unopenable.count(pid)) {
            return false;
        }
        terminated.push_back(pid);
        return true;
    }
};

// Each test gets a fresh host, console and result. deps binds the handlers to them by reference,
// so host changes made partway through a test are seen by later calls.
class ObfuscationTest : public ::testing::Test {
  protected:
    FakeHost host;
    RecordingConsole console;
    ObfuscationDeps deps{host, console};
    RecordingResult result;

    void call(const std::string& method, EncodableValue argument = EncodableValue()) {
        flutter::MethodCall<EncodableValue> call(method,
                                                 std::make_unique<EncodableValue>(argument));
        HandleObfuscationCall(deps, call, result);
    }
};

// IsEndpointAcceptable accepts IPv4 with a port, bracketed IPv6 and host names. It rejects blanks
// of any kind, straight or look-alike quotes, non-ASCII letters, control characters and an
// embedded NUL. The NUL case gives its length, 3, explicitly so that the NUL stays inside the
// string.
TEST(Obfuscation, EndpointIsOneCommandLineToken) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"203.0.113.5:4096", true},
        {u"[2001:db8::1]:4096", true},
        {u"vpn.example:1", true},
        {u"", false},
        {u"a:1 --key x", false},
        {u"a:1\t", false},
        {u"a:1\u3000", false},
        {u"a\"b:1", false},
        {u"a:1\n", false},
        {std::u16string(u"a\0b", 3), false},
        // Printable ASCII only: a narrow conversion of the command line can turn other
        // characters into a quote or a blank (best fit), and controls have no place in a host.
        {u"!~#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}", true},
        {u"a:1\uFF02", false},
        {u"a\u201C:1", false},
        {u"a\u02BA:1", false},
        {u"caf\u00e9.example:1", false},
        {u"a\u00A0b:1", false},
        {u"a\x01:1", false},
        {u"a\x7F:1", false},
        {u"a\U0001F600:1", false},
    };
    // A failing row prints its endpoint in UTF-8 so the case can be identified.
    for (const auto& [endpoint, ok] : cases) {
        EXPECT_EQ(IsEndpointAcceptable(endpoint), ok) << Utf16ToUtf8(endpoint);
    }
}

// ProgramFolder cuts at the last separator of either kind, so "C:\A/b\corvel.exe" keeps "C:\A/b",
// and a bare name gives an empty folder. Udp2rawPath always joins with a backslash, which is why
// the result is "C:/A\native\...".
TEST(Obfuscation, Udp2rawBesideTheExecutable) {
    EXPECT_EQ(ProgramFolder(u"C:\\A\\corvel.exe"), u"C:\\A");
    EXPECT_EQ(ProgramFolder(u"corvel.exe"), u"");
    EXPECT_EQ(Udp2rawPath(u"C:\\A\\corvel.exe"), u"C:\\A\\native\\udp2raw_mp.exe");
    EXPECT_EQ(Udp2rawPath(u"C:\\A/b\\corvel.exe"), u"C:\\A/b\\native\\udp2raw_mp.exe");
    EXPECT_EQ(Udp2rawPath(u"C:/A/corvel.exe"), u"C:/A\\native\\udp2raw_mp.exe");
    EXPECT_EQ(Udp2rawParameters(u"1.2.3.4:5"),
              u"-c -l 0.0.0.0:50001 -r 1.2.3.4:5 --raw-mode faketcp --cipher-mode xor --fix-gro");
}

// Each refusal returns false with its own code. A non-map argument or a rejected endpoint gives
// INVALID_ARGUMENT, and a missing or non-string endpoint gives MISSING_PARAMETER.
TEST_F(ObfuscationTest, StartRefusals) {
    struct Case {
        const char* name;
        EncodableValue argument;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"not a map", EncodableValue("1.2.3.4:5"), "INVALID_ARGUMENT", "Invalid arguments"},
        {"no endpoint", Map({}), "MISSING_PARAMETER", "Missing endpoint parameter"},
        {"endpoint not a string", Map({{"endpoint", EncodableValue(5)}}), "MISSING_PARAMETER",
         "Missing endpoint parameter"},
        {"empty", Map({{"endpoint", EncodableValue("")}}), "INVALID_ARGUMENT", "Invalid arguments"},
        {"a second option appended", Map({{"endpoint", EncodableValue("1.2.3.4:5 -k secret")}}),
         "INVALID_ARGUMENT", "Invalid arguments"},
        {"a double quote", Map({{"endpoint", EncodableValue("1.2.3.4:5\"")}}), "INVALID_ARGUMENT",
         "Invalid arguments"},
        {"a fullwidth quote", Map({{"endpoint", EncodableValue("1.2.3.4:5\uFF02")}}),
         "INVALID_ARGUMENT", "Invalid arguments"},
        {"a name that is not ASCII", Map({{"endpoint", EncodableValue("vpn.exämple:4096")}}),
         "INVALID_ARGUMENT", "Invalid arguments"},
    };
    for (const Case& c : cases) {
        RecordingResult answer;
        EXPECT_FALSE(StartTrafficObfuscation(deps, &c.argument, answer)) << c.name;
        EXPECT_TRUE(answer.isError(c.code, c.message)) << c.name;
    }
    // Checked once after the loop because all the cases share the same host.
    EXPECT_TRUE(host.launches.empty());
}

TEST_F(ObfuscationTest, MissingExecutableReportedBeforeAnyLaunch) {
    // With no files, the existence check fails; err gets the full path and then the dispatcher's
    // failure line.
    host.files.clear();
    call("startObfuscation", Map({{"endpoint", EncodableValue("1.2.3.4:5")}}));
    EXPECT_TRUE(result.isError("FILE_NOT_FOUND", "udp2raw_mp.exe not found in native directory"));
    EXPECT_EQ(console.err,
              "[ERROR] udp2raw executable not found at: C:\\A\\native\\udp2raw_mp.exe\n"
              "[C++ Debug] Failed to start traffic obfuscation\n");
    EXPECT_TRUE(host.launches.empty());

    // A path that could not be read whole names no folder of ours.
    host.executable.reset();
    host.files = {u"\\native\\udp2raw_mp.exe"};
    RecordingResult again;
    const EncodableValue argument = Map({{"endpoint", EncodableValue("1.2.3.4:5")}});
    EXPECT_FALSE(StartTrafficObfuscation(deps, &argument, again));
    EXPECT_TRUE(again.isError("FILE_NOT_FOUND", "udp2raw_mp.exe not found in native directory"));
    EXPECT_TRUE(host.launches.empty());
}

TEST_F(ObfuscationTest, StartLaunchesByFullPath) {
    // A punycode host is plain ASCII and passes the endpoint check.
    call("startObfuscation",
         Map({{"endpoint", EncodableValue("xn--vpn-exmple-r5a.example:4096")}}));
    EXPECT_TRUE(result.isSuccess(
        EncodableValue("Process started with endpoint: xn--vpn-exmple-r5a.example:4096")));
    ASSERT_EQ(host.launches.size(), 1u);
    // The application is the full udp2raw path, and the same path, quoted, is the first token of
    // the command line.
    EXPECT_EQ(host.launches[0].application, u"C:\\A\\native\\udp2raw_mp.exe");
    EXPECT_EQ(host.launches[0].commandLine,
              u"\"C:\\A\\native\\udp2raw_mp.exe\" -c -l 0.0.0.0:50001 -r "
              u"xn--vpn-exmple-r5a.example:4096 --raw-mode faketcp --cipher-mode xor --fix-gro");
    // Elevated like us: an environment built from nothing, the program's folder to work in.
    EXPECT_EQ(host.launches[0].environment, SystemChildEnvironment(*host.folders));
    // The working folder is ProgramFolder of the executable.
    EXPECT_EQ(host.launches[0].workingDirectory, u"C:\\A");
    // The whole command is echoed to out between banner lines, and the PID from LaunchOutcome goes
    // to err as an INFO line.
    EXPECT_EQ(console.out,
              "[C++ Debug] Traffic obfuscation method called: startObfuscation\n"
              "[C++ Debug] Starting traffic obfuscation...\n"
              "========== EXECUTE COMMAND ==========\n"
              "\"C:\\A\\native\\udp2raw_mp.exe\" -c -l 0.0.0.0:50001 -r "
              "xn--vpn-exmple-r5a.example:4096 "
              "--raw-mode faketcp --cipher-mode xor --fix-gro\n"
              "\n====================================\n\n");
    EXPECT_EQ(console.err, "[INFO] Process started with PID: 4242\n");
}

TEST_F(ObfuscationTest, LaunchFailures) {
    // Launch error 1223 is answered as ELEVATION_CANCELLED. Every other code, including the
    // largest 32-bit value, gives LAUNCH_FAILED with the number printed as unsigned decimal.
    const std::tuple<uint32_t, const char*, const char*> cases[] = {
        {1223, "ELEVATION_CANCELLED", "User refused elevation"},
        {5, "LAUNCH_FAILED", "Failed to start process. Error code: 5"},
        {0xFFFFFFFF, "LAUNCH_FAILED", "Failed to start process. Error code: 4294967295"},
    };
    for (const auto& [error, code, message] : cases) {
        host.launch = {false, error};
        RecordingResult answer;
        // err is cleared for each case so the expectation sees only that case's line.
        console.err.clear();
        const EncodableValue argument = Map({{"endpoint", EncodableValue("1.2.3.4:5")}});
        EXPECT_FALSE(StartTrafficObfuscation(deps, &argument, answer));
        EXPECT_TRUE(answer.isError(code, message)) << code;
        EXPECT_EQ(console.err,
                  "[ERROR] ShellExecuteExW failed with code: " + std::to_string(error) + "\n");
    }

    // Without the system's folders there is no environment to give it: nothing starts.
    host.launches.clear();
    // If Folders returns nullopt with error 87, start must fail before LaunchHidden and report 87
    // as LAUNCH_FAILED.
    host.folders.reset();
    host.foldersError = 87;
    RecordingResult answer;
    const EncodableValue argument = Map({{"endpoint", EncodableValue("1.2.3.4:5")}});
    EXPECT_FALSE(StartTrafficObfuscation(deps, &argument, answer));
    EXPECT_TRUE(answer.isError("LAUNCH_FAILED", "Failed to start process. Error code: 87"));
    EXPECT_TRUE(host.launches.empty());
}

TEST_F(ObfuscationTest, StopEndsEveryProcessOfTheImageName) {
    // Matching on the image name ignores case but must be exact. PIDs 10 and 11 are ended; 12
    // (with a ".bak" suffix) and System are not; 13 matches, but its Terminate fails.
    host.processes = std::vector<ProcessEntry>{{4, u"System"},
                                               {10, u"udp2raw_mp.exe"},
                                               {11, u"UDP2RAW_MP.EXE"},
                                               {12, u"udp2raw_mp.exe.bak"},
                                               {13, u"udp2raw_mp.exe"}};
    host.unopenable = {13};
    call("stopObfuscation");
    EXPECT_TRUE(result.isSuccess(EncodableValue("Traffic obfuscation stopped")));
    // Only PIDs that Terminate accepted are recorded, and the failure on 13 does not change the
    // success reply, since other processes did end.
    EXPECT_EQ(host.terminated, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(console.out,
              "[C++ Debug] Traffic obfuscation method called: stopObfuscation\n"
              "[C++ Debug] Stopping traffic obfuscation...\n"
              "[C++ Debug] StopTrafficObfuscation called\n"
              "[C++ Debug] Successfully terminated udp2raw processes\n");
}

TEST_F(ObfuscationTest, StopWithNothingToEndIsASuccess) {
    // There are three ways to end nothing: no matching name, a match that cannot be terminated,
    // and no snapshot at all. All three return true with the same "No running" success message.
    const std::optional<std::vector<ProcessEntry>> cases[] = {
        std::vector<ProcessEntry>{{4, u"System"}},
        std::vector<ProcessEntry>{{9, u"udp2raw_mp.exe"}},  // cannot be opened
        std::nullopt,                                       // no snapshot
    };
    host.unopenable = {9};
    for (const auto& processes : cases) {
        host.processes = processes;
        RecordingResult answer;
        console.out.clear();
        EXPECT_TRUE(StopTrafficObfuscation(deps, answer));
        EXPECT_TRUE(
            answer.isSuccess(EncodableValue("No running traffic obfuscation process found")));
        EXPECT_EQ(console.out,
                  "[C++ Debug] StopTrafficObfuscation called\n"
                  "[C++ Debug] No udp2raw processes found to terminate\n");
    }
}

// An unknown method is answered exactly once with NotImplemented, and its name is written to err.
TEST_F(ObfuscationTest, UnknownMethodIsNotImplemented) {
    call("pause");
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0].kind, testing::Answer::Kind::NotImplemented);
    EXPECT_EQ(console.err, "[C++ Debug] Unknown method: pause\n");
}

}  // namespace
}  // namespace corvel
