/*
 * Encodes and decodes a single value in the standard binary format by delegating to a
 * StandardCodecSerializer. The constructor is protected, so codecs come only from GetInstance,
 * which shares one codec per serializer.
 */
#ifndef FLUTTER_STANDIN_STANDARD_MESSAGE_CODEC_H_
#define FLUTTER_STANDIN_STANDARD_MESSAGE_CODEC_H_

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// The standard message codec: one value in the standard binary format.
class StandardMessageCodec : public MessageCodec<EncodableValue> {
  public:
    // Null `serializer`: the standard one.
    static const StandardMessageCodec& GetInstance(
        const StandardCodecSerializer* serializer = nullptr);

    ~StandardMessageCodec() override;

  protected:
    explicit StandardMessageCodec(const StandardCodecSerializer* serializer);

    std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                          size_t message_size) const override;
    std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
        const EncodableValue& message) const override;

  private:
    // Borrowed, not owned; the serializer must outlive the codec, which GetInstance keeps for the
    // whole process.
    const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif
