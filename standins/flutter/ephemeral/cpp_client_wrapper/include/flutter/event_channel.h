#ifndef FLUTTER_STANDIN_EVENT_CHANNEL_H_
#define FLUTTER_STANDIN_EVENT_CHANNEL_H_

#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "encodable_value.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

// A stream of events toward the UI. The UI starts it with the method call "listen" and ends it
// with "cancel"; each event goes out as a success or error envelope, the end of the stream as an
// empty message.
template <typename T = EncodableValue>
class EventChannel {
  public:
    // `messenger` and `codec` must outlive the channel and every sink it hands out.
    EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
        : messenger_(messenger), name_(name), codec_(codec) {}
    ~EventChannel() = default;
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Null removes the handler.
    void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
        if (!handler) {
            messenger_->SetMessageHandler(name_, nullptr);
            return;
        }
        std::shared_ptr<StreamHandler<T>> shared_handler(handler.release());
        const MethodCodec<T>* codec = codec_;
        BinaryMessenger* messenger = messenger_;
        std::string channel = name_;
        auto listening = std::make_shared<bool>(false);
        BinaryMessageHandler binary_handler = [shared_handler, codec, messenger, channel,
                                               listening](const uint8_t* message,
                                                          size_t message_size, BinaryReply reply) {
            std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
            if (!call) {
                reply(nullptr, 0);
                return;
            }
            std::unique_ptr<std::vector<uint8_t>> answer;
            if (call->method_name() == "listen") {
                if (*listening) {
                    // A second listen replaces the stream: end the old one first.
                    shared_handler->OnCancel(nullptr);
                }
                // Listening from here on even when OnListen fails, as in the real wrapper: a
                // later "cancel" still reaches OnCancel, which may clean up after a failed start.
                *listening = true;
                auto sink = std::make_unique<Sink>(messenger, channel, codec);
                auto error = shared_handler->OnListen(call->arguments(), std::move(sink));
                answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                            error->error_details.get())
                               : codec->EncodeSuccessEnvelope();
            } else if (call->method_name() == "cancel") {
                if (!*listening) {
                    answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
                } else {
                    *listening = false;
                    auto error = shared_handler->OnCancel(call->arguments());
                    answer =
                        error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                           error->error_details.get())
                              : codec->EncodeSuccessEnvelope();
                }
            } else {
                reply(nullptr, 0);
                return;
            }
            reply(answer->data(), answer->size());
        };
        messenger_->SetMessageHandler(name_, std::move(binary_handler));
    }

  private:
    class Sink : public EventSink<T> {
      public:
        Sink(BinaryMessenger* messenger, const std::string& channel, const MethodCodec<T>* codec)
            : messenger_(messenger), channel_(channel), codec_(codec) {}

      protected:
        void SuccessInternal(const T* event) override {
            auto message = codec_->EncodeSuccessEnvelope(event);
            messenger_->Send(channel_, message->data(), message->size());
        }
        void ErrorInternal(const std::string& error_code, const std::string& error_message,
                           const T* error_details) override {
            auto message = codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
            messenger_->Send(channel_, message->data(), message->size());
        }
        void EndOfStreamInternal() override { messenger_->Send(channel_, nullptr, 0); }

      private:
        BinaryMessenger* messenger_;
        std::string channel_;
        const MethodCodec<T>* codec_;
    };

    BinaryMessenger* messenger_;
    std::string name_;
    const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif
