/*
 * Adapts the C++ messenger interface to the engine's C messenger. Incoming messages reach
 * forwardToHandler, which recovers the handler from user data and turns the response handle into a
 * BinaryReply. A send with a reply gives a heap copy of the reply to forwardReply, which frees it
 * after its one call. handlers_ keeps each handler alive, under the mutex, while the engine holds
 * its pointer.
 */
#include "binary_messenger_impl.h"

namespace flutter {
namespace {

void forwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                      void* user_data) {
    auto* handler = static_cast<BinaryMessageHandler*>(user_data);
    // The reply may come later from another thread: keep the messenger alive for it.
    std::shared_ptr<FlutterDesktopMessenger> held(FlutterDesktopMessengerAddRef(messenger),
                                                  &FlutterDesktopMessengerRelease);
    const FlutterDesktopMessageResponseHandle* handle = message->response_handle;
    // Every copy of the reply shares held, so the messenger reference is released when the last
    // copy is destroyed, not when the reply runs.
    BinaryReply reply = [held, handle](const uint8_t* data, size_t size) {
        FlutterDesktopMessengerSendResponse(held.get(), handle, data, size);
    };
    (*handler)(message->message, message->message_size, std::move(reply));
}

void forwardReply(const uint8_t* data, size_t size, void* user_data) {
    std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
    (*reply)(data, size);
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger)
    : messenger_(FlutterDesktopMessengerAddRef(core_messenger)) {}

BinaryMessengerImpl::~BinaryMessengerImpl() {
    FlutterDesktopMessengerRelease(messenger_);
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message,
                               size_t message_size, BinaryReply reply) const {
    if (!reply) {
        FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
        return;
    }
    // The C call carries only a void pointer, so the reply goes to the heap; forwardReply frees
    // it, or it is deleted below when the send reports failure.
    auto* owned = new BinaryReply(std::move(reply));
    if (!FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size,
                                              &forwardReply, owned)) {
        delete owned;
    }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler) {
        // The engine callback is cleared before the handler is erased, so the engine never points
        // at a freed handler.
        FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
        handlers_.erase(channel);
        return;
    }
    auto owned = std::make_unique<BinaryMessageHandler>(std::move(handler));
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), &forwardToHandler, owned.get());
    // Assigning destroys any earlier handler only after the engine already points at the new one.
    handlers_[channel] = std::move(owned);
}

}  // namespace flutter
