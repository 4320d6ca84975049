/*
 * Hosts the UI engine in the main window and connects it to native code. OnCreate builds the view
 * controller at the client area's size, registers plug-ins and the channel table's channels,
 * embeds the view, and shows the window after the first frame. Deep links arrive through
 * HandleDeepLink, which the base window calls for forwarded links. They leave either at once over
 * the deep-link channel or through the UI's startListening call, and those two paths share the
 * listening flag and the pending link.
 */
#include "app/shell/flutter_window.h"

#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>

#include <cstdio>
#include <optional>

#include "app/channels/channels.h"
#include "app/shell/channel_table.h"
#include "app/shell/deep_link.h"
#include "app/shell/ui_thread_task.h"
#include "flutter/generated_plugin_registrant.h"

namespace corvel {

FlutterWindow::FlutterWindow(const flutter::DartProject& project) : project(project) {}

FlutterWindow::~FlutterWindow() = default;

bool FlutterWindow::OnCreate() {
    if (!Win32Window::OnCreate()) {
        return false;
    }
    // The client area only has a size because the base class has already created the window
    // handle.
    const RECT frame = GetClientArea();
    viewController = std::make_unique<flutter::FlutterViewController>(
        frame.right - frame.left, frame.bottom - frame.top, project);
    if (!viewController->engine() || !viewController->view()) {
        return false;
    }
    RegisterPlugins(viewController->engine());
    CreateChannels();
    WriteChannelsRegistered(stdout);

    SetChildContent(viewController->view()->GetNativeWindow());
    // The window stays hidden until the engine has drawn its first frame; the forced redraw asks
    // for that frame.
    viewController->engine()->SetNextFrameCallback([this]() { Show(); });
    viewController->ForceRedraw();
    return true;
}

void FlutterWindow::CreateChannels() {
    flutter::FlutterEngine* engine = viewController->engine();
    // Each entry gets the engine's messenger, unless it is bound to the network-usage registrar,
    // whose messenger is looked up through the plug-in registrar manager. Names that none of the
    // branches match are skipped.
    for (const ChannelSpec& spec : kChannelTable) {
        flutter::BinaryMessenger* messenger = engine->messenger();
        if (spec.binding == ChannelBinding::NetworkUsageRegistrar) {
            messenger = flutter::PluginRegistrarManager::GetInstance()
                            ->GetRegistrar<flutter::PluginRegistrarWindows>(
                                engine->GetRegistrarForPlugin(std::string(kNetworkUsageRegistrar)))
                            ->messenger();
        }
        const std::string_view name = spec.name;
        if (name == "tarvo/deep_link") {
            CreateDeepLinkChannel(messenger);
        } else if (name == "DNS_split_commands") {
            RegisterDnsSplitChannel(messenger);
        } else if (name == "power_events") {
            RegisterForPowerEvents(messenger);
        } else if (name == "network_usage") {
            RegisterNetworkUsageChannel(messenger);
        } else if (name == "traffic_obfuscation") {
            RegisterTrafficObfuscationChannel(messenger);
        } else if (name == "switchToEnglishInputChannel") {
            RegisterInputSwitchChannel(messenger, viewController.get());
        } else if (name == "tarvo/native_dialog") {
            RegisterNativeDialogChannel(messenger);
        }
    }
}

void FlutterWindow::CreateDeepLinkChannel(flutter::BinaryMessenger* messenger) {
    deepLinkChannel = std::make_unique<flutter::MethodChannel<flutter::EncodableValue>>(
        messenger, "tarvo/deep_link", &flutter::StandardMethodCodec::GetInstance());
    deepLinkChannel->SetMethodCallHandler(
        [this](const flutter::MethodCall<flutter::EncodableValue>& call,
               std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            if (call.method_name() != "startListening") {
                result->NotImplemented();
                return;
            }
            // This sets the listening flag before replying, so links arriving afterwards go
            // straight out through onUri. When there is no link, the answer is null.
            const std::optional<std::string> link =
                StartListening(deepLinkListening, pendingDeepLink, initialDeepLink);
            if (link) {
                result->Success(flutter::EncodableValue(*link));
            } else {
                result->Success();
            }
        });
}

void FlutterWindow::OnDestroy() {
    // The channel is released before the view controller, which owns the engine its messenger
    // belongs to.
    deepLinkChannel = nullptr;
    viewController = nullptr;
    Win32Window::OnDestroy();
}

LRESULT FlutterWindow::MessageHandler(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept {
    // The view controller gets the first chance at every top-level message; only what it leaves
    // unhandled reaches the task and base handling.
    if (viewController) {
        std::optional<LRESULT> result =
            viewController->HandleTopLevelWindowProc(window, message, wparam, lparam);
        if (result) {
            return *result;
        }
    }
    if (message == kUiThreadTaskMessage) {
        // Tasks posted through PostUiThreadTask run here, on the window's own thread.
        return RunUiThreadTask(lparam);
    }
    return Win32Window::MessageHandler(window, message, wparam, lparam);
}

void FlutterWindow::HandleDeepLink(const std::string& url) {
    // The channel counts as present only between CreateDeepLinkChannel and OnDestroy, so links
    // that come before creation or after teardown are kept pending.
    switch (RouteDeepLink(url, deepLinkListening, deepLinkChannel != nullptr)) {
        case DeepLinkRoute::Ignore:
            return;
        case DeepLinkRoute::SendOnUri:
            deepLinkChannel->InvokeMethod("onUri", std::make_unique<flutter::EncodableValue>(url));
            return;
        case DeepLinkRoute::KeepPending:
            pendingDeepLink = url;
            return;
    }
}

}  // namespace corvel
