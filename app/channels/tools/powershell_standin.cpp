// A stand-in powershell.exe for the Wine tier, installed at the system's PowerShell path. It
// appends how it was started, its PSModulePath and its command line to
// <TARVO_STANDIN_DIR>\powershell.calls, writes powershell.stdout and powershell.stderr from that
// folder to its standard streams and ends with the number in powershell.exit (0 when absent).
// While powershell.hang exists it then waits, as a hung cmdlet would (at most five minutes, so a
// failed test leaves nothing behind).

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
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    const bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;
    const bool pipes = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    AppendFile(dir + L"\\powershell.calls",
               std::string("hidden=") + (hidden ? "1" : "0") + " stdhandles=" +
                   (pipes ? "1" : "0") + " pid=" + std::to_string(GetCurrentProcessId()) +
                   " psmodulepath=" + ModulePath() + " " + ToUtf8(GetCommandLineW()) + "\n");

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
