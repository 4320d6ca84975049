#ifndef FLUTTER_STANDIN_ENGINE_METHOD_RESULT_H_
#define FLUTTER_STANDIN_ENGINE_METHOD_RESULT_H_

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

// Sends the encoded answer of one call back through the messenger's reply. A result dropped
// unanswered sends nothing, as the real wrapper does (the engine may already be gone): the UI's
// call then never completes, and the line below is the only trace of it.
template <typename T>
class EngineMethodResult : public MethodResult<T> {
  public:
    EngineMethodResult(BinaryReply reply_handler, const MethodCodec<T>* codec)
        : reply_handler_(std::move(reply_handler)), codec_(codec) {}
    ~EngineMethodResult() override {
        if (reply_handler_) {
            std::cerr << "flutter: a method call's result was dropped unanswered; "
                         "the caller gets no reply"
                      << std::endl;
        }
    }

  protected:
    void SuccessInternal(const T* result) override { Send(codec_->EncodeSuccessEnvelope(result)); }
    void ErrorInternal(const std::string& error_code, const std::string& error_message,
                       const T* error_details) override {
        Send(codec_->EncodeErrorEnvelope(error_code, error_message, error_details));
    }
    void NotImplementedInternal() override { Send(nullptr); }

  private:
    void Send(std::unique_ptr<std::vector<uint8_t>> data) {
        if (!reply_handler_) {
            // As the real wrapper: a second answer is an error, reported and ignored.
            std::cerr << "flutter: a method call's result was answered more than once; only "
                         "the first answer was sent"
                      << std::endl;
            return;
        }
        BinaryReply reply = std::move(reply_handler_);
        reply_handler_ = nullptr;
        if (data) {
            reply(data->data(), data->size());
        } else {
            reply(nullptr, 0);
        }
    }

    BinaryReply reply_handler_;
    const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif
