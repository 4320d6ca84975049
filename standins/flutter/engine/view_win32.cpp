// The Windows view of the stand-in engine: a child window that shows a status panel (there is no
// UI code to draw), the view controller's C entry points, and DPI queries.

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "engine.h"

namespace {

using tarvo::flutter_standin::Driver;

// Private window messages in the WM_APP range: one carries a heap Task pointer in lParam, the
// other reports a frame.
constexpr UINT kTaskMessage = WM_APP + 0x2a0;
constexpr UINT kFrameMessage = WM_APP + 0x2a1;
constexpr wchar_t kViewClass[] = L"TARVO_FLUTTER_STANDIN_VIEW";
constexpr wchar_t kHolderClass[] = L"TARVO_FLUTTER_STANDIN_HOLDER";
constexpr FlutterDesktopViewId kImplicitViewId = 0;

// Converts UTF-8 to UTF-16. Empty input returns at once without calling the API, and a failed
// conversion also gives an empty string.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size);
    }
    return out;
}

}  // namespace

struct FlutterDesktopView {
    HWND hwnd = nullptr;
};

// The controller owns the engine and both windows; Destroy deletes them all. firstFrame makes sure
// the driver is started only once.
struct FlutterDesktopViewController {
    FlutterDesktopEngine* engine = nullptr;
    HWND holder = nullptr;
    FlutterDesktopView view;
    bool firstFrame = true;
};

namespace {

// The text is rebuilt on every paint from channels() and recentEvents(), each of which takes the
// engine's lock only briefly. Once Destroy has cleared the window's user data, only the header is
// drawn.
void paintStatus(HWND hwnd, FlutterDesktopViewController* controller) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT client;
    GetClientRect(hwnd, &client);
    // The brush is deleted right after the fill so that no GDI object leaks on each paint.
    HBRUSH background = CreateSolidBrush(RGB(0x1e, 0x27, 0x33));
    FillRect(dc, &client, background);
    DeleteObject(background);
    SetBkMode(dc, TRANSPARENT);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));

    std::wstring text = L"UI engine stand-in (no UI code is loaded)\n\nChannels:\n";
    if (controller && controller->engine) {
        for (const std::string& name : controller->engine->channels()) {
            text += L"  " + widen(name) + L"\n";
        }
        text += L"\nRecent:\n";
        for (const std::string& event : controller->engine->recentEvents()) {
            text += L"  " + widen(event) + L"\n";
        }
    }
    RECT area = client;
    InflateRect(&area, -8, -8);
    SetTextColor(dc, RGB(0xe8, 0xee, 0xf4));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area,
              DT_LEFT | DT_TOP | DT_NOPREFIX | DT_WORDBREAK);
    EndPaint(hwnd, &paint);
}

// Frees tasks still queued for this window without running them. Each one is a heap Task owned by
// its message, and nothing else would free it.
void dropQueuedTasks(HWND hwnd) {
    MSG message;
    while (PeekMessageW(&message, hwnd, kTaskMessage, kTaskMessage, PM_REMOVE)) {
        // A pending quit comes out of any filtered peek: hand it back to the host's loop.
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        delete reinterpret_cast<FlutterDesktopEngine::Task*>(message.lParam);
    }
}

LRESULT CALLBACK viewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* controller =
        reinterpret_cast<FlutterDesktopViewController*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
        // The unique_ptr takes ownership, so the task is freed whether or not it holds a callable.
        case kTaskMessage: {
            std::unique_ptr<FlutterDesktopEngine::Task> task(
                reinterpret_cast<FlutterDesktopEngine::Task*>(lparam));
            if (task && *task) {
                (*task)();
            }
            return 0;
        }
        // Each frame message runs the pending next-frame callback.
        case kFrameMessage:
            if (controller && controller->engine) {
                controller->engine->frameDrawn();
                if (controller->firstFrame) {
                    controller->firstFrame = false;
                    // Commands wait for the first frame: by then the host has set up its channels.
                    Driver::instance().start(controller->engine);
                }
            }
            return 0;
        // Returning 1 tells Windows the background is already erased; WM_PAINT fills the whole
        // client area itself.
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            paintStatus(hwnd, controller);
            return 0;
        // Invalidates everything so the wrapped text is laid out again at the new width.
        case WM_SIZE:
            InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        case WM_DESTROY:
            dropQueuedTasks(hwnd);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

// This library's own module: the classes are registered for it, so windows are made with it.
HINSTANCE thisModule() {
    HMODULE module = nullptr;
    // The address of viewProc lies inside this module, and an unchanged reference count means
    // there is nothing to release.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&viewProc), &module);
    return module;
}

// Registration happens once per process. The flag is set only after both classes are registered.
bool registerClasses() {
    static bool registered = false;
    if (registered) {
        return true;
    }
    HINSTANCE module = thisModule();
    WNDCLASSW view = {};
    view.style = CS_HREDRAW | CS_VREDRAW;
    view.lpfnWndProc = viewProc;
    view.hInstance = module;
    view.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    view.lpszClassName = kViewClass;
    WNDCLASSW holder = {};
    // The holder does no work of its own and only parents the view.
    holder.lpfnWndProc = DefWindowProcW;
    holder.hInstance = module;
    holder.lpszClassName = kHolderClass;
    if (!RegisterClassW(&view) || !RegisterClassW(&holder)) {
        return false;
    }
    registered = true;
    return true;
}

// A non-numeric value or one of zero or less is ignored. For example, "144" gives 144, while "abc"
// gives 0 and falls back.
std::optional<UINT> dpiOverride() {
    // Lets tests pick a monitor scale without touching the display settings.
    const char* value = std::getenv("TARVO_FLUTTER_DPI");
    if (!value) {
        return std::nullopt;
    }
    int dpi = std::atoi(value);
    return dpi > 0 ? std::optional<UINT>(static_cast<UINT>(dpi)) : std::nullopt;
}

// Falls back to 96, the standard Windows DPI, when there is no screen DC or the reading is not
// positive.
UINT systemDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) {
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

}  // namespace

extern "C" {

// On any failure the engine is deleted too, so the caller must not use it again.
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
    if (!engine) {
        return nullptr;
    }
    if (!registerClasses()) {
        delete engine;
        return nullptr;
    }
    auto* controller = new FlutterDesktopViewController;
    controller->engine = engine;
    HINSTANCE module = thisModule();
    // The view starts inside a hidden holder until the host parents it into its own window.
    controller->holder =
        CreateWindowExW(0, kHolderClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        width, height, nullptr, nullptr, module, nullptr);
    if (controller->holder) {
        controller->view.hwnd =
            CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                            controller->holder, nullptr, module, nullptr);
    }
    if (!controller->view.hwnd) {
        if (controller->holder) {
            DestroyWindow(controller->holder);
        }
        delete engine;
        delete controller;
        return nullptr;
    }
    HWND view = controller->view.hwnd;
    // The controller is attached to the window before run and before the first frame is posted, so
    // viewProc finds it for every message it handles.
    SetWindowLongPtrW(view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));
    engine->view = &controller->view;
    // The poster returns false when PostMessageW fails, for example once the window is gone, and
    // postToUiThread then frees the task.
    engine->setUiPoster([view](FlutterDesktopEngine::Task* task) {
        return PostMessageW(view, kTaskMessage, 0, reinterpret_cast<LPARAM>(task)) != 0;
    });
    engine->setStatusObserver([view] { InvalidateRect(view, nullptr, FALSE); });
    // Closing targets the view's top-level ancestor, so the host's own window receives WM_CLOSE.
    Driver::instance().setCloseAction([view](FlutterDesktopEngine*) {
        PostMessageW(GetAncestor(view, GA_ROOT), WM_CLOSE, 0, 0);
    });
    engine->run();
    Driver::instance().log("view " + std::to_string(width) + "x" + std::to_string(height));
    // Nothing renders here, so the first frame is reported once the message loop runs.
    PostMessageW(view, kFrameMessage, 0, 0);
    return controller;
}

// The driver stops and the hooks are cleared before the windows go, so later posts run inline.
// User data is cleared before DestroyWindow, so WM_DESTROY only drops queued tasks. The engine is
// deleted last.
void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
    if (!controller) {
        return;
    }
    FlutterDesktopEngine* engine = controller->engine;
    Driver::instance().stop(engine);
    Driver::instance().setCloseAction(nullptr);
    engine->setUiPoster(nullptr);
    engine->setStatusObserver(nullptr);
    engine->view = nullptr;
    if (IsWindow(controller->view.hwnd)) {
        SetWindowLongPtrW(controller->view.hwnd, GWLP_USERDATA, 0);
        DestroyWindow(controller->view.hwnd);
    }
    if (IsWindow(controller->holder)) {
        DestroyWindow(controller->holder);
    }
    delete engine;
    delete controller;
}

FlutterDesktopViewId FlutterDesktopViewControllerGetViewId(
    FlutterDesktopViewControllerRef /*view_controller*/) {
    return kImplicitViewId;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller) {
    return controller ? controller->engine : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
    return controller ? &controller->view : nullptr;
}

// Also posts a frame message, which runs any pending next-frame callback.
void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
    if (controller && IsWindow(controller->view.hwnd)) {
        InvalidateRect(controller->view.hwnd, nullptr, FALSE);
        PostMessageW(controller->view.hwnd, kFrameMessage, 0, 0);
    }
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND hwnd, UINT message, WPARAM wparam,
    LPARAM lparam, LRESULT* result) {
    if (!controller || !result) {
        return false;
    }
    return controller->engine->handleTopLevelWindowProc(hwnd, message, wparam, lparam, result);
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
    return view ? view->hwnd : nullptr;
}

IDXGIAdapter* FlutterDesktopViewGetGraphicsAdapter(FlutterDesktopViewRef /*view*/) {
    return nullptr;
}

bool FlutterDesktopEngineGetGraphicsAdapter(FlutterDesktopEngineRef /*engine*/,
                                            IDXGIAdapter** adapter_out) {
    if (adapter_out) {
        *adapter_out = nullptr;
    }
    return false;
}

bool FlutterDesktopEngineProcessExternalWindowMessage(FlutterDesktopEngineRef /*engine*/,
                                                      HWND /*hwnd*/, UINT /*message*/,
                                                      WPARAM /*wparam*/, LPARAM /*lparam*/,
                                                      LRESULT* /*result*/) {
    // No lifecycle states are kept, so no message is consumed.
    return false;
}

// The override wins. Otherwise GetDpiForMonitor is loaded at run time; a missing library or
// function, a null monitor or a failed call falls back to the system DPI.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
    if (auto forced = dpiOverride()) {
        return *forced;
    }
    using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        auto getDpi = reinterpret_cast<GetDpiForMonitorFunction>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0, y = 0;
        // 0: the effective DPI.
        HRESULT status = getDpi && monitor ? getDpi(monitor, 0, &x, &y) : E_FAIL;
        FreeLibrary(shcore);
        if (SUCCEEDED(status) && x > 0) {
            return x;
        }
    }
    return systemDpi();
}

UINT FlutterDesktopGetDpiForHWND(HWND hwnd) {
    if (auto forced = dpiOverride()) {
        return *forced;
    }
    return FlutterDesktopGetDpiForMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

void FlutterDesktopResyncOutputStreams() {
    // The C runtime's streams are shared with the host; only the note is ours to make.
    Driver::instance().log("resync-output");
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
    return registrar ? registrar->engine->view : nullptr;
}

// Only the implicit view id maps to a view.
FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetViewById(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopViewId view_id) {
    return view_id == kImplicitViewId ? FlutterDesktopPluginRegistrarGetView(registrar) : nullptr;
}

bool FlutterDesktopPluginRegistrarGetGraphicsAdapter(FlutterDesktopPluginRegistrarRef /*registrar*/,
                                                     IDXGIAdapter** adapter_out) {
    if (adapter_out) {
        *adapter_out = nullptr;
    }
    return false;
}

// Duplicates are kept, so a pair registered twice is called twice for each message.
void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
    if (registrar && delegate) {
        registrar->windowProcDelegates.push_back({delegate, user_data});
    }
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
    if (!registrar) {
        return;
    }
    auto& delegates = registrar->windowProcDelegates;
    // Every entry with this callback is removed, whatever its user data; erase returns the next
    // entry to check.
    for (auto it = delegates.begin(); it != delegates.end();) {
        it = it->callback == delegate ? delegates.erase(it) : it + 1;
    }
}

}  // extern "C"
