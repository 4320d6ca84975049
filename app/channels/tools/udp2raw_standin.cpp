// A stand-in udp2raw_mp.exe for the Wine tier: appends how it was started and its command line to
// <TARVO_STANDIN_DIR>\udp2raw.calls, then waits to be terminated (at most two minutes, so a
// failed tier leaves nothing behind).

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
    AppendFile(dir + L"\\udp2raw.calls", std::string("hidden=") + (hidden ? "1" : "0") +
                                             " pid=" + std::to_string(GetCurrentProcessId()) + " " +
                                             ToUtf8(GetCommandLineW()) + "\n");
    Sleep(120000);
    return 0;
}
