// The Win32 side of the main window under the system's own window manager: creation with the
// DPI-scaled rectangle, the single-instance hand-over, the forwarded-link message, class
// lifetime and tasks posted to the UI thread.
#include "app/shell/win32_window.h"

#include <flutter_windows.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/copy_data.h"
#include "app/shell/ui_thread_task.h"
#include "app/shell/window_geometry.h"

namespace corvel {
namespace {

class TestWindow : public Win32Window {
  public:
    std::vector<std::string> links;

  protected:
    LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam,
                           LPARAM lparam) noexcept override {
        if (message == kUiThreadTaskMessage) {
            return RunUiThreadTask(lparam);
        }
        return Win32Window::MessageHandler(window, message, wparam, lparam);
    }
    void HandleDeepLink(const std::string& url) override { links.push_back(url); }
};

void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

LRESULT SendCopyData(HWND window, std::uint64_t tag, const std::string& bytes, DWORD size) {
    COPYDATASTRUCT data{};
    data.dwData = static_cast<ULONG_PTR>(tag);
    data.cbData = size;
    data.lpData = const_cast<char*>(bytes.data());
    return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// One process holds the instance mutex for good once the first window is made, so the whole
// sequence is one test.
TEST(Win32Window, FirstInstanceWindowSecondInstanceHandsOverAndClassLifetime) {
    const int before = Win32Window::ActiveWindowCount();
    ASSERT_EQ(before, 0);
    auto first = std::make_unique<TestWindow>();
    EXPECT_EQ(Win32Window::ActiveWindowCount(), before + 1);
    ASSERT_TRUE(first->Create(L"Corvel", {10, 10}, {384, 728}));
    EXPECT_FALSE(first->AlreadyRunning());
    EXPECT_TRUE(Win32Window::WindowClassRegistered());
    HWND window = first->GetHandle();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), window);

    // The rectangle is the logical one scaled by the monitor's DPI.
    const UINT dpi =
        FlutterDesktopGetDpiForMonitor(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST));
    const WindowRect expected = ScaleToDpi(kMainWindowLogical, dpi);
    RECT rect{};
    GetWindowRect(window, &rect);
    EXPECT_EQ((WindowRect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}),
              expected);
    EXPECT_FALSE(IsWindowVisible(window));

    // Forwarded links: only ours, tagged and zero-terminated, is taken.
    struct Case {
        std::uint64_t tag;
        std::string bytes;
        DWORD size;
        LRESULT result;
    };
    const Case cases[] = {
        {kDeepLinkCopyDataTag, std::string("tarvo://open/a\0", 15), 15, TRUE},
        {kDeepLinkCopyDataTag, std::string("\0", 1), 1, FALSE},
        {kDeepLinkCopyDataTag + 1, std::string("tarvo://open/b\0", 15), 15, FALSE},
        {kDeepLinkCopyDataTag, "tarvo://open/c", 14, FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SendCopyData(window, c.tag, c.bytes, c.size), c.result) << c.bytes;
    }
    EXPECT_EQ(first->links, std::vector<std::string>{"tarvo://open/a"});

    // The child content fills the client area as the window changes size, and the window takes
    // the rectangle the system suggests when the DPI changes.
    HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, window,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(child, nullptr);
    first->SetChildContent(child);
    RECT suggested{40, 50, 40 + 500, 50 + 600};
    EXPECT_EQ(SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(120, 120),
                           reinterpret_cast<LPARAM>(&suggested)),
              0);
    GetWindowRect(window, &rect);
    EXPECT_EQ((WindowRect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}),
              (WindowRect{40, 50, 500, 600}));
    RECT client{};
    RECT childRect{};
    GetClientRect(window, &client);
    GetClientRect(child, &childRect);
    EXPECT_EQ(childRect.right, client.right);
    EXPECT_EQ(childRect.bottom, client.bottom);

    // A caption double click is swallowed.
    EXPECT_EQ(SendMessageW(window, WM_NCLBUTTONDBLCLK, HTCAPTION, 0), 0);
    EXPECT_FALSE(IsZoomed(window));

    // A second instance forwards its link, shows the first window and creates none.
    ShowWindow(window, SW_MINIMIZE);
    auto second = std::make_unique<TestWindow>();
    second->SetInitialDeepLink("tarvo://open/second");
    EXPECT_FALSE(second->Create(L"Corvel", {10, 10}, {384, 728}));
    EXPECT_TRUE(second->AlreadyRunning());
    EXPECT_EQ(second->GetHandle(), nullptr);
    EXPECT_EQ(first->links, (std::vector<std::string>{"tarvo://open/a", "tarvo://open/second"}));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsIconic(window));

    auto third = std::make_unique<TestWindow>();
    EXPECT_FALSE(third->Create(L"Corvel", {10, 10}, {384, 728}));
    EXPECT_TRUE(third->AlreadyRunning());
    EXPECT_EQ(Win32Window::ActiveWindowCount(), before + 3);  // first, second, third
    EXPECT_EQ(first->links.size(), 2u);

    // The class outlives the window while other window objects live.
    first->Destroy();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(Win32Window::WindowClassRegistered());

    // The mutex is still held but no window is there: the link is lost, creation still fails.
    {
        TestWindow late;
        late.SetInitialDeepLink("tarvo://open/late");
        EXPECT_FALSE(late.Create(L"Corvel", {10, 10}, {384, 728}));
        EXPECT_TRUE(late.AlreadyRunning());
        EXPECT_EQ(first->links.size(), 2u);
    }
    first.reset();
    EXPECT_TRUE(Win32Window::WindowClassRegistered());
    second.reset();
    EXPECT_TRUE(Win32Window::WindowClassRegistered());
    // The last window object takes the class with it.
    third.reset();
    EXPECT_EQ(Win32Window::ActiveWindowCount(), before);
    EXPECT_FALSE(Win32Window::WindowClassRegistered());
    WNDCLASSW info{};
    EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), kWindowClassName, &info));
}

TEST(UiThreadTask, RunsOnlyWhileItsTargetWindowExistsAndIsFreedEitherWay) {
    // Both windows are plain message windows of a class of this test's own.
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                 LPARAM lparam) -> LRESULT {
        if (message == kUiThreadTaskMessage) {
            return RunUiThreadTask(lparam);
        }
        return DefWindowProcW(window, message, wparam, lparam);
    };
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"corvel_task_test";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND receiver = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, windowClass.hInstance, nullptr);
    HWND target = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(target, nullptr);

    auto ranLive = std::make_shared<int>(0);
    auto ranGone = std::make_shared<int>(0);
    ASSERT_TRUE(PostUiThreadTask(receiver, target, [ranLive] { ++*ranLive; }));
    Pump();
    ASSERT_TRUE(PostUiThreadTask(receiver, target, [ranGone] { ++*ranGone; }));
    DestroyWindow(target);
    Pump();
    EXPECT_EQ(*ranLive, 1);
    EXPECT_EQ(*ranGone, 0);
    // The records, and the callbacks' captures with them, are gone.
    EXPECT_EQ(ranLive.use_count(), 1);
    EXPECT_EQ(ranGone.use_count(), 1);

    // A post that cannot be delivered frees its record at once.
    DestroyWindow(receiver);
    EXPECT_FALSE(PostUiThreadTask(receiver, nullptr, [ranGone] { ++*ranGone; }));
    EXPECT_EQ(ranGone.use_count(), 1);
    UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

}  // namespace
}  // namespace corvel
