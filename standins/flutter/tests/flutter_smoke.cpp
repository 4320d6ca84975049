// A small host of the stand-in engine for the Wine smoke test: a top-level window with the
// engine's view, a method channel, an event channel and two plug-ins; the driver plays the UI.

#include <bitsdojo_window_windows/bitsdojo_window_plugin.h>
#include <connectivity_plus/connectivity_plus_windows_plugin.h>
#include <flutter/dart_project.h>
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/flutter_view_controller.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>
#include <windows.h>

#include <cstdio>
#include <memory>

namespace {

// Points at the view controller while it is alive. windowProc reads it, so main sets it only after
// the engine and view exist and clears it before destroying the controller.
flutter::FlutterViewController* controller = nullptr;

// Gives the controller the first chance at every top-level message. Top-level window proc
// delegates registered by plug-ins see messages this way, and only messages they leave unhandled
// reach the switch.
LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (controller) {
        if (auto result = controller->HandleTopLevelWindowProc(hwnd, message, wparam, lparam)) {
            return *result;
        }
    }
    switch (message) {
        // Keeps the engine's view filling the client area; until the controller and its view are
        // set, the resize is only acknowledged.
        case WM_SIZE:
            if (controller && controller->view()) {
                RECT client;
                GetClientRect(hwnd, &client);
                MoveWindow(controller->view()->GetNativeWindow(), 0, 0, client.right, client.bottom,
                           TRUE);
            }
            return 0;
        case WM_DESTROY:
            // Posting quit makes GetMessageW in main return 0, which ends the message loop.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

}  // namespace

int main() {
    using flutter::EncodableValue;
    flutter::DartProject project(L"data");
    // The entrypoint arguments ask for smoke mode and pass a link that carries escaped non-ASCII
    // bytes.
    project.set_dart_entrypoint_arguments({"--smoke", "tarvo://open/\xc3\xa9"});
    auto viewController = std::make_unique<flutter::FlutterViewController>(320, 240, project);
    // Exit status 2 marks a start-up failure, as it does for the window below.
    if (!viewController->engine() || !viewController->view()) {
        std::puts("no engine or view");
        return 2;
    }
    controller = viewController.get();

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = L"FLUTTER_SMOKE_WINDOW";
    RegisterClassW(&windowClass);
    // The window is created without WS_VISIBLE, so it stays hidden until the next-frame callback
    // shows it.
    HWND top = CreateWindowExW(0, windowClass.lpszClassName, L"flutter smoke", WS_OVERLAPPEDWINDOW,
                               40, 40, 420, 320, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!top) {
        std::puts("no window");
        return 2;
    }
    flutter::FlutterEngine* engine = controller->engine();

    // Each plug-in registers against a registrar named after it before the message loop runs, so
    // the window-frame plug-in's delegate sees the messages from ShowWindow and from the loop.
    BitsdojoWindowPluginRegisterWithRegistrar(
        engine->GetRegistrarForPlugin("BitsdojoWindowPlugin"));
    ConnectivityPlusWindowsPluginRegisterWithRegistrar(
        engine->GetRegistrarForPlugin("ConnectivityPlusWindowsPlugin"));

    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    flutter::MethodChannel<EncodableValue> methods(engine->messenger(), "smoke/methods", &codec);
    // echo returns its arguments, and notify invokes notified on the same channel with them before
    // it succeeds. fail answers error E_SMOKE with int64 details 42, and any other method is not
    // implemented.
    methods.SetMethodCallHandler([&](const flutter::MethodCall<EncodableValue>& call, auto result) {
        if (call.method_name() == "echo") {
            result->Success(*call.arguments());
        } else if (call.method_name() == "notify") {
            methods.InvokeMethod("notified", std::make_unique<EncodableValue>(*call.arguments()));
            result->Success();
        } else if (call.method_name() == "fail") {
            result->Error("E_SMOKE", "asked to fail", EncodableValue(int64_t{42}));
        } else {
            result->NotImplemented();
        }
    });

    // The sink is declared outside the handlers, which capture it by reference. Listening stores
    // the sink and at once sends one success event and one error event; cancelling ends the stream
    // and drops the sink.
    std::unique_ptr<flutter::EventSink<EncodableValue>> sink;
    flutter::EventChannel<EncodableValue> events(engine->messenger(), "smoke/events", &codec);
    events.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
        [&](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& s)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            sink = std::move(s);
            sink->Success(EncodableValue("sleep"));
            sink->Error("E_EVENT", "event error");
            return nullptr;
        },
        [&](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            sink->EndOfStream();
            sink.reset();
            return nullptr;
        }));

    HWND view = controller->view()->GetNativeWindow();
    // The view becomes a child of the top-level window and is stretched to its client area, as
    // WM_SIZE does on later resizes.
    SetParent(view, top);
    RECT client;
    GetClientRect(top, &client);
    MoveWindow(view, 0, 0, client.right, client.bottom, TRUE);
    // Runs once the engine produces its next frame, which ForceRedraw requests; flushing after
    // printing shown lets the test see the line at once.
    engine->SetNextFrameCallback([top] {
        ShowWindow(top, SW_SHOWNORMAL);
        std::puts("shown");
        std::fflush(stdout);
    });
    controller->ForceRedraw();

    // The host exports the window-frame plug-in's API table.
    auto api = reinterpret_cast<BitsdojoWindowApi* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "bitsdojo_window_api")));
    // The API is looked up by name among the executable's own exports; exported is printed only
    // when it is found and reports version 1.
    std::printf("bitsdojo_window_api %s\n", api && api()->version == 1 ? "exported" : "missing");
    std::fflush(stdout);

    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on failure, and either value stops the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Cleared before the controller is destroyed, so messages that still arrive during teardown
    // bypass it.
    controller = nullptr;
    viewController.reset();
    std::puts("closed");
    return 0;
}
