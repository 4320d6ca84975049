#pragma once

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <string>

namespace corvel {

// A method channel whose every call is answered not-implemented, until its handler is written.
inline void RegisterNotImplementedMethodChannel(flutter::BinaryMessenger* messenger,
                                                const std::string& name) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, name, &flutter::StandardMethodCodec::GetInstance());
    channel.SetMethodCallHandler(
        [](const flutter::MethodCall<flutter::EncodableValue>&,
           std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            result->NotImplemented();
        });
}

// An event channel without listen or cancel functions: both are answered with an error.
inline void RegisterNotImplementedEventChannel(flutter::BinaryMessenger* messenger,
                                               const std::string& name) {
    flutter::EventChannel<flutter::EncodableValue> channel(
        messenger, name, &flutter::StandardMethodCodec::GetInstance());
    channel.SetStreamHandler(
        std::make_unique<flutter::StreamHandlerFunctions<flutter::EncodableValue>>(nullptr,
                                                                                   nullptr));
}

}  // namespace corvel
