#pragma once

#include <windows.h>

#include <string>

namespace corvel {

// The name of the main window's class; a second instance finds the first one's window by it.
inline constexpr wchar_t kWindowClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

// One instance per desktop session (no global-namespace prefix).
inline constexpr wchar_t kSingleInstanceMutexName[] = L"{{8FB61F20-2BDE-416F-9AFC-82F3D6E30AEF}";

// A top-level window with DPI-aware creation, the dark title bar when the user's apps use the
// dark theme, and one child window that fills its client area.
class Win32Window {
  public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();

    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Fails in a second instance (after handing the deep link and the foreground to the first
    // one), and when the window or its content cannot be created. Origin and size are logical.
    bool Create(const std::wstring& title, const Point& origin, const Size& size);
    bool Show();
    void Destroy();

    void SetChildContent(HWND content);
    HWND GetHandle() const { return windowHandle; }
    void SetQuitOnClose(bool quitOnClose);
    RECT GetClientArea() const;

    void SetInitialDeepLink(std::string link) { initialDeepLink = std::move(link); }
    bool AlreadyRunning() const { return alreadyRunning; }

    static int ActiveWindowCount();
    static bool WindowClassRegistered();

  protected:
    virtual LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept;
    virtual bool OnCreate();
    virtual void OnDestroy();
    virtual void HandleDeepLink(const std::string& url);

    std::string initialDeepLink;

  private:
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept;
    static Win32Window* GetThisFromHandle(HWND window) noexcept;
    static void UpdateTheme(HWND window);

    bool quitOnClose = false;
    HWND windowHandle = nullptr;
    HWND childContent = nullptr;
    bool alreadyRunning = false;
};

}  // namespace corvel
