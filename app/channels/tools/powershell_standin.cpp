// A stand-in powershell.exe for the Wine tier, installed at the system's PowerShell path. Its
// records and scripted answers live in its own folder: it appends how it was started, its
// PSModulePath and its command line to powershell.calls, writes the environment it was given to
// powershell.env, writes powershell.stdout and powershell.stderr from that folder to its standard
// streams and ends with the number in powershell.exit (0 when absent). While powershell.spawn
// exists it first starts a copy of itself that inherits its standard streams, as ipconfig would,
// and that writes its process id to powershell.grandchild and waits. While powershell.hang
// exists it then waits, as a hung cmdlet would. Both waits last at most five minutes, so a failed
// test leaves nothing behind for long.

#include <windows.h>

#include <string>

#include "app/channels/tools/standin_common.h"

namespace {

std::string ModulePath() {
    const DWORD size = GetEnvironmentVariableW(L"PSModulePath", nullptr, 0);
    if (size == 0) {
        return "(unset)";
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"PSModulePath", value.data(), size);
    value.resize(length < size ? length : 0);
    return ToUtf8(value);
}

}  // namespace

int main() {
    const std::wstring dir = StandinDir();
    if (dir.empty()) {
        return 90;
    }
    const std::wstring commandLine = GetCommandLineW();
    const std::wstring grandchildSwitch = L" --grandchild";
    if (commandLine.size() > grandchildSwitch.size() &&
        commandLine.compare(commandLine.size() - grandchildSwitch.size(), grandchildSwitch.size(),
                            grandchildSwitch) == 0) {
        WriteWholeFile(dir + L"\\powershell.grandchild", std::to_string(GetCurrentProcessId()));
        Sleep(300000);
        return 0;
    }
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    const bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;
    const bool pipes = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    AppendFile(dir + L"\\powershell.calls",
               std::string("hidden=") + (hidden ? "1" : "0") +
                   " stdhandles=" + (pipes ? "1" : "0") +
                   " pid=" + std::to_string(GetCurrentProcessId()) + " cwd=" + CurrentDirectory() +
                   " psmodulepath=" + ModulePath() + " " + ToUtf8(GetCommandLineW()) + "\n");
    WriteWholeFile(dir + L"\\powershell.env", EnvironmentLines());

    if (GetFileAttributesW((dir + L"\\powershell.spawn").c_str()) != INVALID_FILE_ATTRIBUTES) {
        wchar_t self[1024];
        const DWORD length = GetModuleFileNameW(nullptr, self, 1024);
        std::wstring line = L"\"" + std::wstring(self, length) + L"\"" + grandchildSwitch;
        STARTUPINFOW child{};
        child.cb = sizeof(child);
        child.dwFlags = STARTF_USESTDHANDLES;
        child.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        child.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &child, &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        // The grandchild has started once it has written its id.
        for (int i = 0; i < 500 && GetFileAttributesW((dir + L"\\powershell.grandchild").c_str()) ==
                                       INVALID_FILE_ATTRIBUTES;
             ++i) {
            Sleep(10);
        }
    }

    std::string text;
    if (ReadWholeFile(dir + L"\\powershell.stdout", text)) {
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text);
    }
    if (ReadWholeFile(dir + L"\\powershell.stderr", text)) {
        WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
    }
    if (GetFileAttributesW((dir + L"\\powershell.hang").c_str()) != INVALID_FILE_ATTRIBUTES) {
        Sleep(300000);
    }
    std::string code;
    if (ReadWholeFile(dir + L"\\powershell.exit", code)) {
        return static_cast<int>(std::stoul(code));
    }
    return 0;
}
