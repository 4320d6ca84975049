// Stand-in of the window-frame plug-in: answers "bitsdojo/window" and gives the UI its API
// table. It does not draw a frame or move the window, so the host's own geometry stays visible.

#include <bitsdojo_window_windows/bitsdojo_window_plugin.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_driver.h>
#include <flutter_windows.h>

#include <atomic>

namespace {

std::atomic<HWND> appWindow{nullptr};
std::atomic<HWND> flutterWindow{nullptr};

void dragAppWindow() {
    HWND window = appWindow.load();
    // Only a pressed button can drag; without one the system's move loop would wait for input.
    if (!window || GetAsyncKeyState(VK_LBUTTON) >= 0) {
        return;
    }
    ReleaseCapture();
    PostMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
}

void onMessage(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
               void* /*user_data*/) {
    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    auto call = codec.DecodeMethodCall(message->message, message->message_size);
    if (call && call->method_name() == "dragAppWindow") {
        dragAppWindow();
        auto reply = codec.EncodeSuccessEnvelope();
        FlutterDesktopMessengerSendResponse(messenger, message->response_handle, reply->data(),
                                            reply->size());
        return;
    }
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
}

// Learns the host's top-level window from the first message it sees; never handles one.
bool onTopLevelMessage(HWND hwnd, UINT, WPARAM, LPARAM, void*, LRESULT*) {
    appWindow.store(hwnd);
    return false;
}

BitsdojoWindowApi api = {
    1,
    [] { return static_cast<void*>(appWindow.load()); },
    [] { return static_cast<void*>(flutterWindow.load()); },
    dragAppWindow,
};

}  // namespace

extern "C" void BitsdojoWindowPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
    if (!registrar) {
        TarvoFlutterDriverNote(
            "plugin BitsdojoWindowPluginRegisterWithRegistrar without a registrar");
        return;
    }
    FlutterDesktopMessengerSetCallback(FlutterDesktopPluginRegistrarGetMessenger(registrar),
                                       "bitsdojo/window", &onMessage, nullptr);
    if (FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(registrar)) {
        flutterWindow.store(FlutterDesktopViewGetHWND(view));
    }
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar, &onTopLevelMessage,
                                                                    nullptr);
    TarvoFlutterDriverNote("plugin BitsdojoWindowPluginRegisterWithRegistrar");
}

extern "C" BitsdojoWindowApi* bitsdojo_window_api(void) {
    return &api;
}
