/*
 * Carries method calls both ways over one named channel. InvokeMethod encodes a call with the
 * codec and sends it through the messenger, wrapping the caller's result in a reply callback that
 * decodes the answer. SetMethodCallHandler installs a binary handler that decodes each incoming
 * call and passes it, with a result object bound to the reply, to the user's handler. The channel
 * holds only the borrowed messenger and codec pointers plus the name; the lambdas capture copies
 * of the codec pointer and the handler, not the channel itself.
 */
#ifndef FLUTTER_STANDIN_METHOD_CHANNEL_H_
#define FLUTTER_STANDIN_METHOD_CHANNEL_H_

#include <functional>
#include <memory>
#include <string>

#include "binary_messenger.h"
#include "engine_method_result.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
using MethodCallHandler =
    std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

template <typename T = EncodableValue>
class MethodChannel {
  public:
    // `messenger` and `codec` must outlive the channel.
    MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
        : messenger_(messenger), name_(name), codec_(codec) {}
    ~MethodChannel() = default;
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    // Calls `method` on the UI side. Without `result` the call expects no reply.
    void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                      std::unique_ptr<MethodResult<T>> result = nullptr) {
        MethodCall<T> call(method, std::move(arguments));
        std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
        if (!result) {
            messenger_->Send(name_, message->data(), message->size(), nullptr);
            return;
        }
        // std::function must be copyable, so the result is shared.
        std::shared_ptr<MethodResult<T>> shared_result(result.release());
        const MethodCodec<T>* codec = codec_;
        BinaryReply on_reply = [shared_result, codec](const uint8_t* reply, size_t reply_size) {
            // An empty reply means no handler on the other side took the call, so it resolves as
            // not-implemented without consulting the codec.
            if (reply_size == 0) {
                shared_result->NotImplemented();
                return;
            }
            codec->DecodeAndProcessResponseEnvelope(reply, reply_size, shared_result.get());
        };
        messenger_->Send(name_, message->data(), message->size(), std::move(on_reply));
    }

    // Replaces the handler of calls from the UI; null removes it. A call that cannot be decoded
    // is answered not-implemented.
    void SetMethodCallHandler(MethodCallHandler<T> handler) const {
        if (!handler) {
            messenger_->SetMessageHandler(name_, nullptr);
            return;
        }
        const MethodCodec<T>* codec = codec_;
        // The handler is captured by value, so the installed copy is independent of the caller's
        // function object.
        BinaryMessageHandler binary_handler = [handler, codec](const uint8_t* message,
                                                               size_t message_size,
                                                               BinaryReply reply) {
            std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
            if (!call) {
                reply(nullptr, 0);
                return;
            }
            // The reply callback moves into the result object, which alone answers the UI from
            // here on; the decoded call is destroyed when this lambda returns, so the handler must
            // not keep the reference.
            handler(*call, std::make_unique<EngineMethodResult<T>>(std::move(reply), codec));
        };
        messenger_->SetMessageHandler(name_, std::move(binary_handler));
    }

  private:
    BinaryMessenger* messenger_;
    std::string name_;
    const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif
