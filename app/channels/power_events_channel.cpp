/*
 * Win32 side of the power_events stream. Win32PowerPlatform implements PowerPlatform with a window
 * class whose procedure forwards WM_POWERBROADCAST to the handler stored in the window's
 * GWLP_USERDATA. Log lines are time-stamped and sent to the debugger. RegisterForPowerEvents
 * attaches a PowerEventStreamHandler, built on one process-wide platform object, to the
 * "power_events" event channel.
 */
#include <windows.h>

#include <flutter/event_channel.h>
#include <flutter/standard_method_codec.h>

#include <string>

#include "app/channels/channels.h"
#include "app/channels/power_events.h"

namespace corvel {

namespace {

// Used by both RegisterWindowClass and CreateMessageWindow.
constexpr wchar_t kWindowClass[] = L"PowerEventWindow";
// Posted to the active window to ask the creating thread to clean up; wParam carries the handler
// pointer.
constexpr UINT kCleanupRequest = WM_APP + 2;

// Process-wide and set only after RegisterClassExW succeeds, so a failed registration is tried
// again on the next listen.
bool messageWindowClassRegistered = false;

void WriteLog(std::string_view message) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string line = FormatPowerLogLine(
        {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds},
        message);
    // FormatPowerLogLine adds no line end, so each line is passed to OutputDebugStringA exactly as
    // formatted.
    OutputDebugStringA(line.c_str());
}

// Two passes: the first call returns the size including the terminator, the second fills the
// buffer. Returns empty when the size query fails.
std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // Drops the terminator that the -1 input length counted.
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Only WM_POWERBROADCAST is forwarded, and it returns 0 whether or not a handler is attached.
LRESULT CALLBACK PowerWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message != WM_POWERBROADCAST) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // The pointer stored by SetWindowHandler; it is null once cleanup or the destructor has
    // cleared it.
    auto* handler =
        reinterpret_cast<PowerEventStreamHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!handler) {
        WriteLog(kPowerBroadcastWithoutHandler);
    } else {
        handler->HandlePowerBroadcast(static_cast<uint64_t>(wparam));
    }
    return 0;
}

class Win32PowerPlatform : public PowerPlatform {
  public:
    uint32_t CurrentThreadId() override { return GetCurrentThreadId(); }
    void Log(std::string_view message) override { WriteLog(message); }
    bool WindowClassRegistered() override { return messageWindowClassRegistered; }
    bool RegisterWindowClass(uint32_t* error) override {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = PowerWindowProc;
        windowClass.cbWndExtra = 8;
        windowClass.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&windowClass)) {
            *error = GetLastError();
            return false;
        }
        messageWindowClassRegistered = true;
        return true;
    }
    void* CreateMessageWindow(uint32_t* error) override {
        // The HWND_MESSAGE parent makes this a message-only window, which is never shown.
        HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
        if (!window) {
            *error = GetLastError();
        }
        return window;
    }
    void SetWindowHandler(void* window, PowerEventStreamHandler* handler) override {
        SetWindowLongPtrW(static_cast<HWND>(window), GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(handler));
    }
    void* RegisterSuspendResume(void* window, uint32_t* error) override {
        // DEVICE_NOTIFY_WINDOW_HANDLE asks for suspend and resume to be delivered to this window
        // as WM_POWERBROADCAST.
        HPOWERNOTIFY notification = RegisterSuspendResumeNotification(static_cast<HWND>(window),
                                                                      DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notification) {
            *error = GetLastError();
        }
        return notification;
    }
    bool IsWindow(void* window) override { return ::IsWindow(static_cast<HWND>(window)); }
    bool DestroyWindow(void* window, uint32_t* error) override {
        if (::DestroyWindow(static_cast<HWND>(window))) {
            return true;
        }
        *error = GetLastError();
        return false;
    }
    std::string ErrorText(uint32_t error) override {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and writes its pointer through the
        // buffer argument, which is why &text is cast. The text is freed with LocalFree below.
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::string result = text ? Utf8(text) : std::string();
        if (text) {
            LocalFree(text);
        }
        return result;
    }
    bool UnregisterSuspendResume(void* registration, uint32_t* error) override {
        if (UnregisterSuspendResumeNotification(static_cast<HPOWERNOTIFY>(registration))) {
            return true;
        }
        *error = GetLastError();
        return false;
    }
    bool PostCleanupToActiveWindow(PowerEventStreamHandler* handler) override {
        // GetActiveWindow answers for the calling thread, so this returns false on a thread with
        // no active window.
        HWND active = GetActiveWindow();
        if (!active) {
            return false;
        }
        PostMessageW(active, kCleanupRequest, reinterpret_cast<WPARAM>(handler), 0);
        // True means only that an active window was found and the request was posted to it.
        return true;
    }
    void SleepMs(uint32_t ms) override { Sleep(ms); }
};

// A function-local static: one platform object for the process, created on first use.
Win32PowerPlatform& Platform() {
    static Win32PowerPlatform platform;
    return platform;
}

}  // namespace

}  // namespace corvel

void RegisterForPowerEvents(flutter::BinaryMessenger* messenger) {
    flutter::EventChannel<flutter::EncodableValue> channel(
        messenger, "power_events", &flutter::StandardMethodCodec::GetInstance());
    // SetStreamHandler takes ownership of the handler through the unique_ptr; the local
    // EventChannel object can go out of scope.
    channel.SetStreamHandler(std::make_unique<corvel::PowerEventStreamHandler>(corvel::Platform()));
}
