#ifndef FLUTTER_STANDIN_STANDARD_CODEC_SERIALIZER_H_
#define FLUTTER_STANDIN_STANDARD_CODEC_SERIALIZER_H_

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

// Writes and reads values in the standard codec's binary format.
class StandardCodecSerializer {
  public:
    virtual ~StandardCodecSerializer();
    StandardCodecSerializer(const StandardCodecSerializer&) = delete;
    StandardCodecSerializer& operator=(const StandardCodecSerializer&) = delete;

    static const StandardCodecSerializer& GetInstance();

    // On malformed input the stream is marked failed and a null value is returned.
    EncodableValue ReadValue(ByteStreamReader* stream) const;
    void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;

  protected:
    StandardCodecSerializer();

    // A size or count: one byte below 254, else 254 + 2 bytes or 255 + 4 bytes.
    size_t ReadSize(ByteStreamReader* stream) const;
    void WriteSize(size_t size, ByteStreamWriter* stream) const;

  private:
    EncodableValue ReadValueAtDepth(ByteStreamReader* stream, int depth) const;
    EncodableValue ReadValueOfTypeAtDepth(uint8_t type, ByteStreamReader* stream, int depth) const;
};

}  // namespace flutter

#endif
