/*
 * Implements the top-level window. It runs a single-instance check that forwards a second
 * instance's link to the running window, shares one window class among all window objects, and
 * unregisters that class with the last object. Its window procedure routes messages to the object
 * stored in the window's user data. Create runs the instance check, registers the class, creates
 * the DPI-scaled window and then calls the subclass's OnCreate. Forwarded links arrive as
 * WM_COPYDATA and go to HandleDeepLink, and the title bar follows the user's app theme.
 */
#include "app/shell/win32_window.h"

#include <dwmapi.h>
#include <flutter_windows.h>

#include "app/shell/copy_data.h"
#include "app/shell/window_geometry.h"

#include <optional>

namespace corvel {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kDarkModeAttribute = 20;
constexpr wchar_t kThemeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
constexpr int kAppIconResource = 101;

// Counts window objects, not window handles: it rises in the constructor and falls in the
// destructor.
int activeWindowCount = 0;
bool windowClassRegistered = false;

// Held until the process ends; the exit releases it.
HANDLE singleInstanceMutex = nullptr;

// True for the first instance. A later one hands its link to the running window, brings that
// window up and reports false.
bool ClaimSingleInstance(const std::string& deepLink) {
    singleInstanceMutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutexName);
    // An existing mutex still returns a handle, so the last error is what tells a second instance
    // apart. A failed creation also counts as not first.
    if (singleInstanceMutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
        return true;
    }
    // When the mutex is held but no window of the class exists, the link is dropped and creation
    // still fails.
    HWND running = FindWindowW(kWindowClassName, nullptr);
    if (running != nullptr) {
        if (!deepLink.empty()) {
            auto bytes = DeepLinkCopyDataBytes(deepLink);
            COPYDATASTRUCT data{};
            data.dwData = static_cast<ULONG_PTR>(kDeepLinkCopyDataTag);
            data.cbData = static_cast<DWORD>(bytes.size());
            data.lpData = bytes.data();
            // The send is synchronous, so the bytes stay alive for the whole hand-over.
            SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        }
        ShowWindow(running, SW_SHOW);
        SetForegroundWindow(running);
        // The restore brings the window back from a minimised state.
        ShowWindow(running, SW_RESTORE);
        BringWindowToTop(running);
    }
    return false;
}

// Scales the title bar and borders with the monitor's DPI where the system offers it.
void EnableFullDpiSupportIfAvailable(HWND window) {
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (user32 == nullptr) {
        return;
    }
    using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
    // The function is looked up at run time, so systems without it skip the call.
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) {
        enable(window);
    }
    FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() {
    ++activeWindowCount;
}

Win32Window::~Win32Window() {
    --activeWindowCount;
    Destroy();
}

int Win32Window::ActiveWindowCount() {
    return activeWindowCount;
}
bool Win32Window::WindowClassRegistered() {
    return windowClassRegistered;
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
    // The check comes before class registration, so a second instance registers no class and
    // creates no window.
    if (!ClaimSingleInstance(initialDeepLink)) {
        alreadyRunning = true;
        return false;
    }
    // Any window this object already has is torn down first, subclass state included.
    Destroy();

    if (!windowClassRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = Win32Window::WndProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kAppIconResource));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kWindowClassName;
        // A failed registration leaves the flag false, and the window creation below then fails.
        windowClassRegistered = RegisterClassW(&windowClass) != 0;
    }

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const UINT dpi = FlutterDesktopGetDpiForMonitor(monitor);
    // Origin and size are logical; they are converted for the DPI of the monitor nearest the
    // origin.
    const WindowRect rect = ScaleToDpi({origin.x, origin.y, size.width, size.height}, dpi);

    // The object pointer travels as the creation parameter and is stored on WM_NCCREATE.
    HWND window =
        CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, rect.x, rect.y,
                        rect.width, rect.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
        return false;
    }
    UpdateTheme(window);
    return OnCreate();
}

bool Win32Window::Show() {
    return ShowWindow(windowHandle, SW_SHOWNORMAL);
}

void Win32Window::Destroy() {
    // OnDestroy runs first, so subclasses release what depends on the window while its handle
    // still exists.
    OnDestroy();
    if (windowHandle != nullptr) {
        DestroyWindow(windowHandle);
        windowHandle = nullptr;
    }
    // The destructor lowers the count before calling Destroy. That way the last object's
    // destruction unregisters the class, while any other live object keeps it.
    if (activeWindowCount == 0 && windowClassRegistered) {
        UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
        windowClassRegistered = false;
    }
}

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept {
    // Messages before WM_NCCREATE find no object pointer and go to default handling. WM_NCCREATE
    // itself does too, which lets creation continue.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        EnableFullDpiSupportIfAvailable(window);
        // The handle is set here so it is valid for messages that arrive before CreateWindowExW
        // returns.
        static_cast<Win32Window*>(create->lpCreateParams)->windowHandle = window;
    } else if (Win32Window* that = GetThisFromHandle(window)) {
        return that->MessageHandler(window, message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::MessageHandler(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
    switch (message) {
        case WM_DESTROY:
            // Clearing the handle first keeps Destroy from calling DestroyWindow on a window that
            // is already being destroyed.
            windowHandle = nullptr;
            Destroy();
            if (quitOnClose) {
                PostQuitMessage(0);
            }
            return 0;
        case WM_NCLBUTTONDBLCLK:
            // The frame has no maximised state: a caption double click does nothing.
            return 0;
        case WM_SIZE: {
            const RECT area = GetClientArea();
            if (childContent != nullptr) {
                MoveWindow(childContent, area.left, area.top, area.right - area.left,
                           area.bottom - area.top, TRUE);
            }
            return 0;
        }
        case WM_ACTIVATE:
            if (childContent != nullptr) {
                SetFocus(childContent);
            }
            return 0;
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            // Only a payload that ReadForwardedLink accepts is taken and answered TRUE; in the
            // tests that means the link tag with a zero-terminated, non-empty text. Anything else
            // falls through to default handling, which the sender sees as FALSE.
            const auto link =
                data == nullptr ? std::nullopt
                                : ReadForwardedLink(true, data->dwData, data->lpData, data->cbData);
            if (link) {
                HandleDeepLink(*link);
                return TRUE;
            }
            break;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // The window takes the rectangle the system suggests in lparam.
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            UpdateTheme(window);
            return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::OnCreate() {
    return true;
}
void Win32Window::OnDestroy() {}
void Win32Window::HandleDeepLink(const std::string&) {}

Win32Window* Win32Window::GetThisFromHandle(HWND window) noexcept {
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void Win32Window::SetChildContent(HWND content) {
    childContent = content;
    // The child is sized to the client area here, and later WM_SIZE messages keep it filling that
    // area.
    SetParent(content, windowHandle);
    const RECT area = GetClientArea();
    MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    SetFocus(childContent);
}

RECT Win32Window::GetClientArea() const {
    RECT area{};
    GetClientRect(windowHandle, &area);
    return area;
}

void Win32Window::SetQuitOnClose(bool quit) {
    quitOnClose = quit;
}

void Win32Window::UpdateTheme(HWND window) {
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue,
                                        RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
    // A missing or unreadable value leaves the title bar as it is; a zero value means apps use the
    // dark theme.
    if (status == ERROR_SUCCESS) {
        BOOL dark = lightTheme == 0;
        DwmSetWindowAttribute(window, kDarkModeAttribute, &dark, sizeof(dark));
    }
}

}  // namespace corvel
