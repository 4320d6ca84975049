/*
 * Drives the DNS split channel through HandleDnsSplitCall and RunPowerShellCommand over a scripted
 * ProcessRunner and a recording console and result. The runner records every launch and answers
 * with a preset ProcessRun or folder lookup, or throws, so no process starts. The tests check the
 * reply given to the result, the lines written to out and err, and each launch's program, command
 * line, environment, working directory and timeout; validation failures must launch nothing.
 */
#include "app/channels/dns_split.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/channels/channel_test_support.h"
#include "app/channels/channel_text.h"
#include "app/channels/dns_split_rules.h"

namespace corvel {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::Map;
using testing::RecordingConsole;
using testing::RecordingResult;
using testing::Strings;

// Answers process requests from preset public fields: Folders returns the preset folders and error
// code, and Run appends each launch before answering, so a launch is recorded even when Run
// throws.
class ScriptedRunner : public ProcessRunner {
  public:
    std::optional<SystemFolders> folders = SystemFolders{u"C:\\windows", u"C:\\windows\\system32"};
    uint32_t foldersError = 0;
    // Read as status, start error number, raw output and exit code, as the cases below use it; the
    // default is a run that exited 0 with no output.
    ProcessRun next{ProcessRun::Status::Ran, 0, "", 0};
    bool throwOnRun = false;
    std::vector<ProcessLaunch> runs;

    std::optional<SystemFolders> Folders(uint32_t& error) override {
        error = foldersError;
        return folders;
    }
    ProcessRun Run(const ProcessLaunch& launch) override {
        runs.push_back(launch);
        if (throwOnRun) {
            throw std::runtime_error("no memory for the pipe");
        }
        return next;
    }

    // The script part of the one command line that ran.
    std::string script() const {
        // Takes the first launch only and cuts off everything through the chcp prefix; the last
        // character dropped is the closing double quote of the -Command argument. A missing prefix
        // returns a marker string, so comparisons fail visibly instead of throwing.
        const std::string line = Utf16ToUtf8(runs.at(0).commandLine);
        const std::string prefix = "65001 | Microsoft.PowerShell.Core\\Out-Null; ";
        const size_t at = line.find(prefix);
        return at == std::string::npos
                   ? "(no prefix)"
                   : line.substr(at + prefix.size(), line.size() - at - prefix.size() - 1);
    }
};

// runner and console are declared before host, so they are constructed before host is built over
// them.
class DnsSplitTest : public ::testing::Test {
  protected:
    ScriptedRunner runner;
    RecordingConsole console;
    DnsSplitHost host{runner, console};
    RecordingResult result;

    // Wraps the argument in a MethodCall as the channel delivers it; the default null value is
    // what the set method logs as "Arguments: null".
    void call(const std::string& method, EncodableValue argument = EncodableValue()) {
        flutter::MethodCall<EncodableValue> call(method,
                                                 std::make_unique<EncodableValue>(argument));
        HandleDnsSplitCall(host, call, result);
    }
};

TEST_F(DnsSplitTest, RunnerAnswers) {
    struct Case {
        const char* name;
        ProcessRun run;
        bool success;
        const char* code;
        const char* message;
    };
    // Each failed run maps to its own error code: a pipe failure; a start failure with its error
    // number; a non-zero exit with the raw, uncleaned output; and a timeout naming the default
    // bound of 120000 ms followed by the output received. 0xC000013A is printed as unsigned
    // decimal, 3221225786, not as a negative number.
    const Case cases[] = {
        {"no pipe",
         {ProcessRun::Status::PipeFailed, 0, "", 0},
         false,
         "PIPE_ERROR",
         "Create pipe failed"},
        {"no process",
         {ProcessRun::Status::StartFailed, 2, "", 0},
         false,
         "PROCESS_ERROR",
         "CreateProcess failed: 2"},
        {"script error: the whole raw output",
         {ProcessRun::Status::Ran, 0, "  partial\r\nWrite-Error : boom\r\n", 1},
         false,
         "POWERSHELL_ERROR",
         "Exit code: 1\nOutput:   partial\r\nWrite-Error : boom\r\n"},
        {"exit code in unsigned decimal",
         {ProcessRun::Status::Ran, 0, "", 0xC000013A},
         false,
         "POWERSHELL_ERROR",
         "Exit code: 3221225786\nOutput: "},
        {"ended at the bound: its own error, with what came before",
         {ProcessRun::Status::TimedOut, 0, "Backed up 2 DNS rules\r\n", 0},
         false,
         "POWERSHELL_TIMEOUT",
         "PowerShell was ended after 120000 ms without finishing\nOutput: Backed up 2 DNS "
         "rules\r\n"},
    };
    for (const Case& c : cases) {
        runner.next = c.run;
        // A fresh result per case, so each one holds a single answer.
        RecordingResult answer;
        EXPECT_FALSE(RunPowerShellCommand(host, u"x", answer)) << c.name;
        EXPECT_TRUE(answer.isError(c.code, c.message)) << c.name;
    }

    // On success the output is cleaned and split, so "x  :  1" becomes "x : 1" and the second
    // "Name : " line starts a second list element.
    runner.next = {ProcessRun::Status::Ran, 0, "Name : a\r\nx  :  1\r\nName : b\r\n", 0};
    RecordingResult answer;
    EXPECT_TRUE(RunPowerShellCommand(host, u"x", answer));
    EXPECT_TRUE(answer.isSuccess(EncodableValue(
        EncodableList{EncodableValue("Name : a\nx : 1\n"), EncodableValue("Name : b\n")})));

    // Bytes that are not UTF-8 (a console code page before the switch) would make the whole
    // reply undecodable for the UI: they arrive as U+FFFD.
    runner.next = {ProcessRun::Status::Ran, 0, "caf\xe9\r\n", 0};
    RecordingResult latin1;
    EXPECT_TRUE(RunPowerShellCommand(host, u"x", latin1));
    EXPECT_TRUE(latin1.isSuccess(EncodableValue(EncodableList{EncodableValue("caf\uFFFD\n")})));
    // A failing run's raw output goes through the same replacement, each of the two invalid bytes
    // becoming its own U+FFFD.
    runner.next = {ProcessRun::Status::Ran, 0, "\xff\xfeok", 2};
    RecordingResult failed;
    EXPECT_FALSE(RunPowerShellCommand(host, u"x", failed));
    EXPECT_TRUE(failed.isError("POWERSHELL_ERROR", "Exit code: 2\nOutput: \uFFFD\uFFFDok"));

    // When the system folders are not found, the lookup's error number, 122 here, is reported as a
    // PROCESS_ERROR start failure.
    runner.folders.reset();
    runner.foldersError = 122;
    RecordingResult noDirectory;
    EXPECT_FALSE(RunPowerShellCommand(host, u"x", noDirectory));
    EXPECT_TRUE(noDirectory.isError("PROCESS_ERROR", "CreateProcess failed: 122"));
}

// Everything the elevated PowerShell runs comes from the system directory: the program, chcp,
// the modules and its environment, built from nothing; no profile is read, and it starts in the
// system directory, not in ours.
TEST_F(DnsSplitTest, PowerShellStartedWithNothingTheUserCanPlant) {
    // A non-default folder pair shows every path comes from the lookup rather than from a fixed
    // C:\windows.
    runner.folders = SystemFolders{u"D:\\Win", u"D:\\Win\\System32"};
    RecordingResult answer;
    EXPECT_TRUE(
        RunPowerShellCommand(host, u"Microsoft.PowerShell.Utility\\Write-Output 'x'", answer));
    ASSERT_EQ(runner.runs.size(), 1u);
    const ProcessLaunch& launch = runner.runs[0];
    EXPECT_EQ(launch.application, u"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(Utf16ToUtf8(launch.commandLine),
              "\"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
              "-WindowStyle Hidden -NoLogo -NonInteractive -Command \"[Console]::OutputEncoding = "
              "[System.Text.Encoding]::UTF8; & 'D:\\Win\\System32\\chcp.com' 65001 | "
              "Microsoft.PowerShell.Core\\Out-Null; "
              "Microsoft.PowerShell.Utility\\Write-Output 'x'\"");
    // The expected environment is built by SystemChildEnvironment over the same folders, and the
    // launch must carry exactly that list.
    const std::vector<EnvironmentVariable> environment = SystemChildEnvironment(*runner.folders);
    EXPECT_EQ(launch.environment, environment);
    EXPECT_EQ(launch.workingDirectory, u"D:\\Win\\System32");
    EXPECT_EQ(launch.timeout, kPowerShellTimeout);

    // The repair is the second launch; its ipconfig and netsh calls use the same system directory,
    // and it gets the same environment.
    RecordingResult repair;
    EXPECT_TRUE(RepairDnsComponents(host, repair));
    const std::string script = Utf16ToUtf8(runner.runs.at(1).commandLine);
    for (const char* command :
         {"& 'D:\\Win\\System32\\ipconfig.exe' /flushdns | Microsoft.PowerShell.Core\\Out-Null; ",
          "& 'D:\\Win\\System32\\netsh.exe' interface ip delete arpcache | ",
          "& 'D:\\Win\\System32\\netsh.exe' winsock reset catalog | "}) {
        EXPECT_NE(script.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(runner.runs.at(1).environment, environment);
}

TEST_F(DnsSplitTest, BoundIsTheHostsAndItsEndIsTheTimeoutError) {
    // The bound is read from the host, so the changed value reaches both the launch and the
    // timeout message; the partial output's invalid byte becomes U+FFFD, and the failure is logged
    // to err under the method name.
    host.powerShellTimeout = std::chrono::milliseconds(1500);
    runner.next = {ProcessRun::Status::TimedOut, 0, "caf\xe9", 0};
    call("repairDnsComponents");
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.runs[0].timeout, std::chrono::milliseconds(1500));
    EXPECT_TRUE(result.isError("POWERSHELL_TIMEOUT",
                               "PowerShell was ended after 1500 ms without finishing\nOutput: "
                               "caf\uFFFD"));
    EXPECT_EQ(console.err, "[C++ Debug] repairDnsComponents failed\n");
}

TEST_F(DnsSplitTest, SetCallBuildsOneRulePerDomainAndLogs) {
    call("runDNSSetCommand",
         Map({{"configurations", EncodableValue(EncodableList{Map(
                                     {{"domain", EncodableValue(" Example.COM. ")},
                                      {"nameServer", Strings({"[fd00::53]", "10.0.0.53"})}})})}}));
    // Empty output from a successful run answers an empty list; out shows the banner with the
    // method name and whether arguments were present, then the execution line, and err stays
    // empty.
    EXPECT_TRUE(result.isSuccess(EncodableValue(EncodableList{})));
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_NE(runner.script().find(
                  "DnsClient\\Add-DnsClientNrptRule -Namespace '.example.com' -NameServers "
                  "'10.0.0.53','fd00::53' }"),
              std::string::npos)
        << runner.script();
    EXPECT_EQ(console.out,
              "==========================================\n"
              "[C++ Debug] DNS_split_commands channel\n"
              "[C++ Debug] Method called: runDNSSetCommand\n"
              "[C++ Debug] Arguments: present\n"
              "==========================================\n"
              "[C++ Debug] Executing runDNSSetCommand...\n");
    EXPECT_EQ(console.err, "");
}

// When every configuration is skipped, PowerShell still runs with only the encoding prefix and an
// empty script, and the call succeeds.
TEST_F(DnsSplitTest, SetCallWithNothingLeftRunsOnlyThePrefix) {
    call("runDNSSetCommand",
         Map({{"configurations",
               EncodableValue(EncodableList{Map({{"domain", EncodableValue("  ")},
                                                 {"nameServer", EncodableValue("1.1.1.1")}})})}}));
    EXPECT_TRUE(result.isSuccess(EncodableValue(EncodableList{})));
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.script(), "");
}

// A null argument to the set method and an all-invalid domain list to the remove method both fail
// before any launch.
TEST_F(DnsSplitTest, ValidationErrorsStartNoProcess) {
    call("runDNSSetCommand");
    EXPECT_TRUE(result.isError("INVALID_ARGUMENT", "Invalid arguments"));
    EXPECT_NE(console.out.find("[C++ Debug] Arguments: null\n"), std::string::npos);
    EXPECT_EQ(console.err, "[C++ Debug] runDNSSetCommand failed\n");

    RecordingResult remove;
    flutter::MethodCall<EncodableValue> removeCall(
        "removeDnsRule",
        std::make_unique<EncodableValue>(
            Map({{"configurations",
                  EncodableValue(EncodableList{Map({{"domain", EncodableValue("a\"b.com")}})})}})));
    // err is cleared so only the remove call's lines are compared; that handler writes its own
    // entry line before the failure line.
    console.err.clear();
    HandleDnsSplitCall(host, removeCall, remove);
    EXPECT_TRUE(remove.isError("INVALID_ARGUMENT", "No valid domains to remove"));
    EXPECT_EQ(console.err, "RunRemoveDnsRuleCommand called.\n[C++ Debug] removeDnsRule failed\n");
    EXPECT_TRUE(runner.runs.empty());
}

// The remove handler prints the generated script to out between fixed banner lines before running
// it, and the test matches that printout against the script actually launched.
TEST_F(DnsSplitTest, RemoveCallShowsAndRunsItsScript) {
    // No line starts with "Name : ", so the cleaned lines stay together as one list element.
    runner.next = {ProcessRun::Status::Ran, 0,
                   "Removed rules for domain: .example.com.\r\nDNS规则删除完成\r\n", 0};
    call("removeDnsRule",
         Map({{"configurations",
               EncodableValue(EncodableList{Map({{"domain", EncodableValue("example.com.")}})})}}));
    EXPECT_TRUE(result.isSuccess(EncodableValue(EncodableList{
        EncodableValue("Removed rules for domain: .example.com.\nDNS规则删除完成\n")})));
    const std::string script = runner.script();
    EXPECT_NE(script.find("$_.Namespace -eq '.example.com.'"), std::string::npos);
    EXPECT_NE(console.out.find("[C++ Debug] Executing removeDnsRule...\n"
                               "========== 生成的删除命令 ==========\n" +
                               script + "\n===================================\n"),
              std::string::npos)
        << console.out;
    EXPECT_EQ(console.err, "RunRemoveDnsRuleCommand called.\n");
}

TEST_F(DnsSplitTest, RepairRunsTheFixedScript) {
    runner.next = {ProcessRun::Status::Ran, 0, "Backed up 0 DNS rules\r\n", 0};
    // The argument is ignored, and the launched script equals RepairScript for the runner's
    // default system directory.
    call("repairDnsComponents", EncodableValue("ignored"));
    EXPECT_TRUE(
        result.isSuccess(EncodableValue(EncodableList{EncodableValue("Backed up 0 DNS rules\n")})));
    EXPECT_EQ(Utf8ToUtf16(runner.script()), RepairScript(u"C:\\windows\\system32"));
    EXPECT_NE(console.out.find("[C++ Debug] Executing repairDnsComponents...\n"
                               "[C++ Debug] RepairDnsComponents called - starting DNS repair "
                               "process\n[C++ Debug] Executing DNS repair command...\n"),
              std::string::npos);
}

TEST_F(DnsSplitTest, RepairAnswersAnEscapedException) {
    // An exception from Run is answered as EXCEPTION with its what() text and logged by both the
    // repair routine and the channel's failure line.
    runner.throwOnRun = true;
    call("repairDnsComponents");
    EXPECT_TRUE(result.isError("EXCEPTION", "Exception: no memory for the pipe"));
    EXPECT_EQ(console.err,
              "[C++ Debug] Exception in RepairDnsComponents: no memory for the pipe\n"
              "[C++ Debug] repairDnsComponents failed\n");
}

TEST_F(DnsSplitTest, UnknownMethodIsNotImplemented) {
    // An unknown method gets exactly one NotImplemented answer, is logged to err, and launches
    // nothing.
    call("flushEverything");
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0].kind, testing::Answer::Kind::NotImplemented);
    EXPECT_EQ(console.err, "[C++ Debug] ❌ Unknown method: flushEverything\n");
    EXPECT_TRUE(runner.runs.empty());
}

}  // namespace
}  // namespace corvel
