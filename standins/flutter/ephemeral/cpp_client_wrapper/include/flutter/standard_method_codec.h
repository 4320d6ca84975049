#ifndef FLUTTER_STANDIN_STANDARD_METHOD_CODEC_H_
#define FLUTTER_STANDIN_STANDARD_METHOD_CODEC_H_

#include "encodable_value.h"
#include "method_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Calls are the method name (a string value) followed by the arguments; replies are
// 0x00 + value, or 0x01 + code + message (null when empty) + details.
class StandardMethodCodec : public MethodCodec<EncodableValue> {
  public:
    // Null `serializer`: the standard one.
    static const StandardMethodCodec& GetInstance(
        const StandardCodecSerializer* serializer = nullptr);

    ~StandardMethodCodec() override;

  protected:
    explicit StandardMethodCodec(const StandardCodecSerializer* serializer);

    std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(
        const uint8_t* message, size_t message_size) const override;
    std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
        const MethodCall<EncodableValue>& method_call) const override;
    std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(
        const EncodableValue* result) const override;
    std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(
        const std::string& error_code, const std::string& error_message,
        const EncodableValue* error_details) const override;
    bool DecodeAndProcessResponseEnvelopeInternal(
        const uint8_t* response, size_t response_size,
        MethodResult<EncodableValue>* result) const override;

  private:
    const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif
