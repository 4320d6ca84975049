// A stand-in udp2raw_mp.exe for the Wine tier: appends how it was started, its working folder and
// its command line to udp2raw.calls in its own folder, writes the environment it was given to
// udp2raw.env there, then waits to be terminated (at most two minutes, so a failed tier leaves
// nothing behind).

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
    WriteWholeFile(dir + L"\\udp2raw.env", EnvironmentLines());
    AppendFile(dir + L"\\udp2raw.calls", std::string("hidden=") + (hidden ? "1" : "0") +
                                             " pid=" + std::to_string(GetCurrentProcessId()) +
                                             " cwd=" + CurrentDirectory() + " " +
                                             ToUtf8(GetCommandLineW()) + "\n");
    Sleep(120000);
    return 0;
}
