#ifndef FLUTTER_STANDIN_BYTE_STREAMS_H_
#define FLUTTER_STANDIN_BYTE_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace flutter {

// Reads the codec's byte stream. A read past the end yields zeros and marks the stream failed,
// so a decoder can finish and report the failure instead of crashing.
class ByteStreamReader {
  public:
    virtual ~ByteStreamReader() = default;
    virtual uint8_t ReadByte() = 0;
    virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
    // Skips to the next multiple of `alignment` counted from the start of the message.
    virtual void ReadAlignment(uint8_t alignment) = 0;
    virtual size_t Remaining() const = 0;
    virtual bool failed() const = 0;
    virtual void Fail() = 0;

    int32_t ReadInt32() { return ReadScalar<int32_t>(); }
    int64_t ReadInt64() { return ReadScalar<int64_t>(); }
    double ReadDouble() { return ReadScalar<double>(); }

  private:
    template <typename T>
    T ReadScalar() {
        uint8_t bytes[sizeof(T)] = {};
        ReadBytes(bytes, sizeof(T));
        T value;
        std::memcpy(&value, bytes, sizeof(T));  // the format is little endian, as are our targets
        return value;
    }
};

class ByteStreamWriter {
  public:
    virtual ~ByteStreamWriter() = default;
    virtual void WriteByte(uint8_t byte) = 0;
    virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
    // Pads with zeros to the next multiple of `alignment` counted from the start of the message.
    virtual void WriteAlignment(uint8_t alignment) = 0;

    void WriteInt32(int32_t value) { WriteScalar(value); }
    void WriteInt64(int64_t value) { WriteScalar(value); }
    void WriteDouble(double value) { WriteScalar(value); }

  private:
    template <typename T>
    void WriteScalar(T value) {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        WriteBytes(bytes, sizeof(T));
    }
};

class ByteBufferStreamReader : public ByteStreamReader {
  public:
    ByteBufferStreamReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    uint8_t ReadByte() override {
        if (location_ >= size_) {
            failed_ = true;
            return 0;
        }
        return bytes_[location_++];
    }
    void ReadBytes(uint8_t* buffer, size_t length) override {
        if (length > size_ - location_) {
            failed_ = true;
            location_ = size_;
            std::memset(buffer, 0, length);
            return;
        }
        if (length > 0) {
            std::memcpy(buffer, bytes_ + location_, length);
        }
        location_ += length;
    }
    void ReadAlignment(uint8_t alignment) override {
        size_t mod = location_ % alignment;
        if (mod != 0) {
            size_t skip = alignment - mod;
            if (skip > size_ - location_) {
                failed_ = true;
                location_ = size_;
                return;
            }
            location_ += skip;
        }
    }
    size_t Remaining() const override { return size_ - location_; }
    bool failed() const override { return failed_; }
    void Fail() override { failed_ = true; }

  private:
    const uint8_t* bytes_;
    size_t size_;
    size_t location_ = 0;
    bool failed_ = false;
};

class ByteBufferStreamWriter : public ByteStreamWriter {
  public:
    explicit ByteBufferStreamWriter(std::vector<uint8_t>* buffer) : bytes_(buffer) {}

    void WriteByte(uint8_t byte) override { bytes_->push_back(byte); }
    void WriteBytes(const uint8_t* bytes, size_t length) override {
        bytes_->insert(bytes_->end(), bytes, bytes + length);
    }
    void WriteAlignment(uint8_t alignment) override {
        size_t mod = bytes_->size() % alignment;
        if (mod != 0) {
            bytes_->insert(bytes_->end(), alignment - mod, 0);
        }
    }

  private:
    std::vector<uint8_t>* bytes_;
};

}  // namespace flutter

#endif
