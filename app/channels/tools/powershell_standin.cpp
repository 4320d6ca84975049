// A stand-in powershell.exe for the Wine tier, installed at the system's PowerShell path. It
// appends its command line and how it was started to <TARVO_STANDIN_DIR>\powershell.calls,
// writes powershell.stdout and powershell.stderr from that folder to its standard streams and
// ends with the number in powershell.exit (0 when absent).

#include <windows.h>

#include <string>

#include "app/channels/tools/standin_common.h"

int main() {
    const std::wstring dir = StandinDir();
    if (dir.empty()) {
        return 90;
    }
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    const bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;
    const bool pipes = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    AppendFile(dir + L"\\powershell.calls", std::string("hidden=") + (hidden ? "1" : "0") +
                                                " stdhandles=" + (pipes ? "1" : "0") + " " +
                                                ToUtf8(GetCommandLineW()) + "\n");

    std::string text;
    if (ReadWholeFile(dir + L"\\powershell.stdout", text)) {
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text);
    }
    if (ReadWholeFile(dir + L"\\powershell.stderr", text)) {
        WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
    }
    std::string code;
    if (ReadWholeFile(dir + L"\\powershell.exit", code)) {
        return static_cast<int>(std::stoul(code));
    }
    return 0;
}
