// The Win32 process runner against the stand-in powershell.exe built beside this test (copied into
// a folder of the test's own, where it keeps its records): what the child is given, and the bound
// on a child, and on what it started, that hangs. Run under Wine by the Windows tier.

#include "app/channels/channel_seams_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace corvel {
namespace {

using namespace std::chrono_literals;

std::u16string utf16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

class WindowsRunnerTest : public ::testing::Test {
  protected:
    std::wstring dir;
    std::u16string standin;

    void SetUp() override {
        wchar_t buffer[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, buffer), 0u);
        dir = std::wstring(buffer) + L"corvel-runner-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        // What a user can set in our environment: none of it may reach the child.
        SetEnvironmentVariableW(L"PSModulePath", L"C:\\users\\planted\\Documents\\Modules");
        SetEnvironmentVariableW(L"COR_ENABLE_PROFILING", L"1");
        SetEnvironmentVariableW(L"COR_PROFILER", L"{0ae2b5f0-0000-4000-8000-000000000001}");
        SetEnvironmentVariableW(L"COR_PROFILER_PATH", L"C:\\users\\planted\\profiler.dll");
        SetEnvironmentVariableW(L"TARVO_PLANTED", L"yes");
        const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
        ASSERT_TRUE(length > 0 && length < MAX_PATH);
        std::wstring self(buffer, length);
        ASSERT_TRUE(
            CopyFileW((self.substr(0, self.find_last_of(L"\\/")) + L"\\powershell.exe").c_str(),
                      (dir + L"\\powershell.exe").c_str(), FALSE));
        standin = utf16(dir + L"\\powershell.exe");
    }

    void TearDown() override {
        for (const wchar_t* name :
             {L"powershell.calls", L"powershell.stdout", L"powershell.stderr", L"powershell.exit",
              L"powershell.hang", L"powershell.env", L"powershell.spawn", L"powershell.grandchild",
              L"powershell.exe"}) {
            DeleteFileW((dir + L"\\" + name).c_str());
        }
        RemoveDirectoryW(dir.c_str());
    }

    void write(const wchar_t* name, const std::string& text) {
        HANDLE file = CreateFileW((dir + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
        CloseHandle(file);
    }

    std::string calls() { return read(L"powershell.calls"); }

    std::string read(const wchar_t* name) {
        std::string text;
        HANDLE file =
            CreateFileW((dir + L"\\" + name).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return text;
        }
        char piece[4096];
        DWORD got = 0;
        while (ReadFile(file, piece, sizeof(piece), &got, nullptr) && got > 0) {
            text.append(piece, got);
        }
        CloseHandle(file);
        return text;
    }

    ProcessLaunch launch(std::chrono::milliseconds timeout) {
        return {standin, u"\"" + standin + u"\" -NoProfile -Command \"x\"",
                SystemChildEnvironment({u"C:\\windows", u"C:\\windows\\system32"}),
                u"C:\\windows\\system32", timeout};
    }

    // What the child recorded of its environment, sorted, less the WINE... variables Wine's
    // loader adds to every process it starts (which also sets SystemDrive and SystemRoot again,
    // to the same values, at the block's end).
    std::vector<std::string> environment() {
        std::vector<std::string> kept;
        const std::string all = read(L"powershell.env");
        for (size_t at = 0; at < all.size();) {
            const size_t end = std::min(all.find('\n', at), all.size());
            const std::string line = all.substr(at, end - at);
            if (line.rfind("WINE", 0) != 0) {
                kept.push_back(line);
            }
            at = end + 1;
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    }

    // Waits for the process to end; false when it still runs after 10 s.
    static bool ends(DWORD pid) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (process == nullptr) {
            return true;  // already gone
        }
        const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
        CloseHandle(process);
        return ended;
    }
};

// The child's environment is exactly the one given, in block order: nothing of ours, whatever
// the user set there; it starts in the folder given, not in ours.
TEST_F(WindowsRunnerTest, ChildGetsOnlyTheEnvironmentGiven) {
    write(L"powershell.stdout", "out\r\n");
    write(L"powershell.stderr", "err\r\n");
    write(L"powershell.exit", "3");
    const ProcessRun run = WindowsProcessRunner().Run(launch(60s));
    EXPECT_EQ(run.status, ProcessRun::Status::Ran);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_EQ(run.output, "out\r\nerr\r\n");
    const std::string line = calls();
    EXPECT_EQ(line.rfind("hidden=1 stdhandles=1 pid=", 0), 0u) << line;
    EXPECT_NE(line.find(" cwd=C:\\windows\\system32 "), std::string::npos) << line;
    EXPECT_NE(line.find(" psmodulepath=C:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules \""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("powershell.exe\" -NoProfile -Command \"x\"\n"), std::string::npos) << line;
    EXPECT_EQ(environment(),
              (std::vector<std::string>{
                  "ComSpec=C:\\windows\\system32\\cmd.exe",
                  "PATH=C:\\windows\\system32;C:\\windows;C:\\windows\\system32\\Wbem;"
                  "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\",
                  "PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC",
                  "PSModulePath=C:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules",
                  "SystemDrive=C:",
                  "SystemRoot=C:\\windows",
                  "TEMP=C:\\windows\\Temp",
                  "TMP=C:\\windows\\Temp",
                  "windir=C:\\windows",
              }));
}

// At the bound the child ends, and so does everything it started: here a program that holds its
// output pipe as ipconfig or netsh would.
TEST_F(WindowsRunnerTest, HungChildEndedAtTheBoundWithWhatItStartedAndWhatItWrote) {
    write(L"powershell.stdout", "partial\r\n");
    write(L"powershell.hang", "");
    write(L"powershell.spawn", "");
    const auto start = std::chrono::steady_clock::now();
    const ProcessRun run = WindowsProcessRunner().Run(launch(1500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, ProcessRun::Status::TimedOut);
    EXPECT_EQ(run.output, "partial\r\n");
    EXPECT_GE(took, 1500ms);
    // The stand-in hangs for five minutes; a busy machine still answers well within one.
    EXPECT_LT(took, 60s);

    const std::string line = calls();
    const size_t at = line.find(" pid=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(ends(std::stoul(line.substr(at + 5)))) << "the child still runs";
    const std::string grandchild = read(L"powershell.grandchild");
    ASSERT_FALSE(grandchild.empty()) << "the child started nothing";
    EXPECT_TRUE(ends(std::stoul(grandchild))) << "what the child started still runs";
}

TEST_F(WindowsRunnerTest, MissingProgramIsAStartFailure) {
    ProcessLaunch missing = launch(60s);
    missing.application = utf16(dir) + u"\\absent.exe";
    const ProcessRun run = WindowsProcessRunner().Run(missing);
    EXPECT_EQ(run.status, ProcessRun::Status::StartFailed);
    EXPECT_EQ(run.error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace corvel
