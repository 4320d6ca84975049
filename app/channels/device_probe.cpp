// Plays the system and the user toward a running corvel for the Wine tier: power notifications
// to its message-only window, keys and clicks to its confirmation card.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Passing HWND_MESSAGE as the parent limits the search to message-only windows, so only the power
// notification window of that class is found.
HWND PowerWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, L"PowerEventWindow", nullptr);
}

// Continues each search after the previously found window, so every message-only window of the
// class is counted, not just the first.
int CountPowerWindows() {
    int count = 0;
    for (HWND w = PowerWindow(); w;
         w = FindWindowExW(HWND_MESSAGE, w, L"PowerEventWindow", nullptr)) {
        ++count;
    }
    return count;
}

// Matches by class name alone, whatever the window's title.
HWND Dialog() {
    return FindWindowW(L"TarvoNativeConfirmDialog", nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Exit codes: 2 for a usage error or an unknown command, 1 when the window is missing or a
    // wait times out, and 0 otherwise.
    if (argc < 2) {
        std::fputs(
            "usage: device_probe power WPARAM | power-windows | dialog-wait SECONDS |"
            " dialog-key VK | dialog-up X Y | dialog-gone SECONDS | dialog-close | msgbox-ok "
            "SECONDS\n",
            stderr);
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"power" && argc == 3) {
        HWND window = PowerWindow();
        if (!window) {
            std::puts("no-window");
            return 1;
        }
        // SendMessageW waits until the window procedure returns, so its LRESULT can be printed.
        // Base 0 accepts the WPARAM in decimal or as 0x hex.
        const LRESULT result =
            SendMessageW(window, WM_POWERBROADCAST, std::wcstoul(argv[2], nullptr, 0), 0);
        std::printf("result=%lld\n", static_cast<long long>(result));
        return 0;
    }
    if (command == L"power-windows") {
        std::printf("windows=%d\n", CountPowerWindows());
        return 0;
    }
    if ((command == L"dialog-wait" || command == L"dialog-gone") && argc == 3) {
        const bool present = command == L"dialog-wait";
        const DWORD deadline = GetTickCount() + 1000 * std::wcstoul(argv[2], nullptr, 10);
        // Polls every 50 ms until the dialog's presence matches the command: present for
        // dialog-wait, absent for dialog-gone.
        while ((Dialog() != nullptr) != present) {
            if (GetTickCount() > deadline) {
                std::puts("timeout");
                return 1;
            }
            Sleep(50);
        }
        if (present) {
            RECT r;
            GetWindowRect(Dialog(), &r);
            const LONG_PTR style = GetWindowLongPtrW(Dialog(), GWL_EXSTYLE);
            // Prints the window's screen position and size, then whether it has the layered and
            // topmost extended styles.
            std::printf("%ld %ld %ld %ld layered=%d topmost=%d\n", r.left, r.top, r.right - r.left,
                        r.bottom - r.top, (style & WS_EX_LAYERED) != 0,
                        (style & WS_EX_TOPMOST) != 0);
        } else {
            std::puts("gone");
        }
        return 0;
    }
    if (command == L"dialog-key" && argc == 3) {
        HWND dialog = Dialog();
        if (!dialog)
            return 1;
        // The key is posted, not sent, so the probe returns at once and the dialog handles the key
        // in its own message loop.
        PostMessageW(dialog, WM_KEYDOWN, std::wcstoul(argv[2], nullptr, 0), 0);
        return 0;
    }
    if (command == L"dialog-up" && argc == 4) {
        HWND dialog = Dialog();
        if (!dialog)
            return 1;
        const int x = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
        const int y = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
        // Queues a move to the same point ahead of the button release. Both carry x and y packed
        // into lParam as client coordinates.
        PostMessageW(dialog, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
        PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        return 0;
    }
    if (command == L"msgbox-ok" && argc == 3) {
        // The message box that answers while a card is open: its OK button.
        const DWORD deadline = GetTickCount() + 1000 * std::wcstoul(argv[2], nullptr, 10);
        HWND box = nullptr;
        // "#32770" is the system dialog class that message boxes use, so the box is found by that
        // class together with its title.
        while (!(box = FindWindowW(L"#32770", L"Corvel"))) {
            if (GetTickCount() > deadline) {
                std::puts("timeout");
                return 1;
            }
            Sleep(50);
        }
        // Posting WM_COMMAND with IDOK and BN_CLICKED acts as a press of the box's OK button.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        std::puts("ok");
        return 0;
    }
    if (command == L"dialog-close") {
        HWND dialog = Dialog();
        if (!dialog)
            return 1;
        // Closes the card the way the system close command would, without choosing either button.
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return 0;
    }
    std::fputs("unknown command\n", stderr);
    return 2;
}
