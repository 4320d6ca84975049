#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::tunnel {

// Largest payload a frame may carry, in either direction.
inline constexpr size_t kMaxFramePayload = 1048576;
inline constexpr size_t kFrameHeaderSize = 4;

// A control-channel record: a type, ordered key/value byte strings, and an opaque blob.
struct Message {
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<uint8_t> blob;

    Message& add(std::string key, std::string value) {
        fields.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

// The payload bytes: type, then 0x1F key=value per field, then 0x1F blob=bytes when there is a
// blob. Nothing is escaped; callers keep 0x1F out of type, keys and values.
std::vector<uint8_t> encodeMessage(const Message& message);

// The whole frame: the 4-byte little-endian payload length, then the payload. Payloads over
// kMaxFramePayload are encoded too; the sender refuses them.
std::vector<uint8_t> encodeFrame(const Message& message);

// Replaces `out` with the decoded payload; false when malformed (`out` must then be ignored).
bool decodeMessage(const uint8_t* data, size_t size, Message& out);
inline bool decodeMessage(const std::vector<uint8_t>& payload, Message& out) {
    return decodeMessage(payload.data(), payload.size(), out);
}

// The first value under `key`; empty when absent.
std::string getField(const Message& message, std::string_view key);
// The first value under `key`, or nullopt when absent: for callers where a present but empty
// value means something.
std::optional<std::string> findField(const Message& message, std::string_view key);
// The first value under `key` as a base-10 signed integer with strtoll's rules; the default
// when absent, empty, without leading digits or out of range.
int64_t getIntField(const Message& message, std::string_view key, int64_t defaultValue);

// The 4-byte little-endian length that precedes a payload on the wire.
inline void encodeFrameLength(uint32_t length, uint8_t out[kFrameHeaderSize]) {
    for (size_t i = 0; i < kFrameHeaderSize; ++i) {
        out[i] = static_cast<uint8_t>(length >> (8 * i));
    }
}
inline uint32_t decodeFrameLength(const uint8_t in[kFrameHeaderSize]) {
    uint32_t length = 0;
    for (size_t i = 0; i < kFrameHeaderSize; ++i) {
        length |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return length;
}

}  // namespace tarvo::tunnel
