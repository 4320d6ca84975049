#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include "app/channels/channel_seams_windows.h"
#include "app/channels/channels.h"
#include "app/channels/obfuscation.h"

namespace corvel {

void RegisterTrafficObfuscationChannel(flutter::BinaryMessenger* messenger) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, "traffic_obfuscation", &flutter::StandardMethodCodec::GetInstance());
    channel.SetMethodCallHandler(
        [](const flutter::MethodCall<flutter::EncodableValue>& call,
           std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            ObfuscationDeps deps{WindowsObfuscationHost(), StandardConsole()};
            HandleObfuscationCall(deps, call, *result);
        });
}

}  // namespace corvel
