#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include "app/channels/channel_seams_windows.h"
#include "app/channels/channels.h"
#include "app/channels/dns_split.h"

namespace corvel {

// The handler stays registered with the messenger for the engine's life; calls run on the UI
// thread one after another, PowerShell included.
void RegisterDnsSplitChannel(flutter::BinaryMessenger* messenger) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, "DNS_split_commands", &flutter::StandardMethodCodec::GetInstance());
    channel.SetMethodCallHandler(
        [](const flutter::MethodCall<flutter::EncodableValue>& call,
           std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            DnsSplitHost host{WindowsProcessRunner(), StandardConsole()};
            HandleDnsSplitCall(host, call, *result);
        });
}

}  // namespace corvel
