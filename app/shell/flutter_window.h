#pragma once

#include <flutter/binary_messenger.h>
#include <flutter/dart_project.h>
#include <flutter/encodable_value.h>
#include <flutter/flutter_view_controller.h>
#include <flutter/method_channel.h>

#include <memory>
#include <string>

#include "app/shell/win32_window.h"

namespace corvel {

// The main window: hosts the UI engine's view, registers the plug-ins and the native channels,
// and hands deep links to the UI.
class FlutterWindow : public Win32Window {
  public:
    explicit FlutterWindow(const flutter::DartProject& project);
    ~FlutterWindow() override;

  protected:
    LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam,
                           LPARAM lparam) noexcept override;
    bool OnCreate() override;
    void OnDestroy() override;
    void HandleDeepLink(const std::string& url) override;

  private:
    // The channel table's channels, in its order.
    void CreateChannels();
    void CreateDeepLinkChannel(flutter::BinaryMessenger* messenger);

    // Destroyed in reverse: the link state, the channel, then the engine and the project.
    flutter::DartProject project;
    std::unique_ptr<flutter::FlutterViewController> viewController;
    std::unique_ptr<flutter::MethodChannel<flutter::EncodableValue>> deepLinkChannel;
    bool deepLinkListening = false;
    std::string pendingDeepLink;
};

}  // namespace corvel
