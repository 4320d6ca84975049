/*
 * Encodes a Message into control-channel payload bytes, optionally behind a 4-byte length header,
 * and decodes payload bytes back into a Message. It also provides lookups of field values.
 * payloadSize and appendPayload describe one layout, so the encoders reserve the exact capacity
 * and write once. If the two drift apart, the reserve and encodeFrame's length header no longer
 * match the bytes written. Decoding reads the type up to the first 0x1F, then key=value segments.
 * The first segment that starts with blob= runs to the end of the input, so blob bytes may contain
 * separators.
 */
#include "service/ipc/message.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::tunnel {

namespace {

// Splits the type from the fields and the fields from each other. It is never escaped, so a 0x1F
// inside a type, key or value would be read back as a segment boundary.
constexpr uint8_t kSeparator = 0x1F;
// Matched only at the start of a segment when decoding; everything after it, separators included,
// becomes the blob.
constexpr std::string_view kBlobKey = "blob=";

void append(std::vector<uint8_t>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Must count exactly the bytes appendPayload writes: each field adds a separator and '=' (the 2),
// and a blob adds a separator and the key. For type "response" with ok=1 and accepted=1: 8 +
// (2+2+1) + (2+8+1) = 24.
size_t payloadSize(const Message& message) {
    size_t size = message.type.size();
    for (const auto& [key, value] : message.fields) {
        size += 2 + key.size() + value.size();
    }
    if (!message.blob.empty()) {
        size += 1 + kBlobKey.size() + message.blob.size();
    }
    return size;
}

void appendPayload(std::vector<uint8_t>& out, const Message& message) {
    append(out, message.type);
    for (const auto& [key, value] : message.fields) {
        out.push_back(kSeparator);
        append(out, key);
        out.push_back('=');
        append(out, value);
    }
    // An empty blob writes no segment, so decoding cannot tell an empty blob from none.
    if (!message.blob.empty()) {
        out.push_back(kSeparator);
        append(out, kBlobKey);
        out.insert(out.end(), message.blob.begin(), message.blob.end());
    }
}

}  // namespace

std::vector<uint8_t> encodeMessage(const Message& message) {
    std::vector<uint8_t> out;
    out.reserve(payloadSize(message));
    appendPayload(out, message);
    return out;
}

std::vector<uint8_t> encodeFrame(const Message& message) {
    // Encoded in place: no second copy of a blob that may hold a key.
    const size_t size = payloadSize(message);
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + size);
    // Grows only to the header, so appendPayload lands right after the length inside the capacity
    // already reserved, without reallocating.
    out.resize(kFrameHeaderSize);
    encodeFrameLength(static_cast<uint32_t>(size), out.data());
    appendPayload(out, message);
    return out;
}

bool decodeMessage(const uint8_t* data, size_t size, Message& out) {
    // Cleared first, so nothing from the caller's previous message mixes with newly decoded parts.
    out = Message{};
    if (size == 0) {
        return false;
    }
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    // npos when there is no separator; substr then takes the whole payload as the type.
    const size_t typeEnd = payload.find(static_cast<char>(kSeparator));
    out.type.assign(payload.substr(0, typeEnd));
    // Rejects an empty payload's type and any payload starting with 0x1F, such as "|k=v".
    if (out.type.empty()) {
        return false;
    }
    if (typeEnd == std::string_view::npos) {
        return true;
    }
    size_t p = typeEnd + 1;
    while (p < size) {
        // Checked before splitting, so a segment starting with blob= takes every remaining byte,
        // later 0x1F bytes included. "blobby=1" does not match and stays an ordinary field.
        if (payload.substr(p, kBlobKey.size()) == kBlobKey) {
            out.blob.assign(data + p + kBlobKey.size(), data + size);
            return true;
        }
        size_t end = payload.find(static_cast<char>(kSeparator), p);
        if (end == std::string_view::npos) {
            end = size;
        }
        const std::string_view segment = payload.substr(p, end - p);
        const size_t eq = segment.find('=');
        // A segment without '=' is malformed. This also rejects an empty segment between two
        // separators, as in "t||k=v", and "t|blob" without '='.
        if (eq == std::string_view::npos) {
            return false;
        }
        // Split at the first '=', so "k=a=b" gives key k and value a=b. Empty keys, empty values
        // and repeated keys are all kept in order.
        out.fields.emplace_back(std::string(segment.substr(0, eq)),
                                std::string(segment.substr(eq + 1)));
        p = end + 1;  // past the separator; a trailing separator ends the loop
    }
    return true;
}

// Linear scan in field order, so the first of duplicate keys wins; the comparison is byte for
// byte.
std::optional<std::string> findField(const Message& message, std::string_view key) {
    for (const auto& [k, v] : message.fields) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::string getField(const Message& message, std::string_view key) {
    return findField(message, key).value_or(std::string());
}

// An empty value returns the default without calling strtoll.
int64_t getIntField(const Message& message, std::string_view key, int64_t defaultValue) {
    const std::string value = getField(message, key);
    if (value.empty()) {
        return defaultValue;
    }
    // strtoll sets errno only on failure, so a leftover ERANGE from an earlier call would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value.c_str(), &end, 10);
    // Falls back when no digits were consumed or the value is out of range. Text after the digits
    // is ignored, so "12abc" reads 12.
    if (end == value.c_str() || errno == ERANGE) {
        return defaultValue;
    }
    return parsed;
}

}  // namespace tarvo::tunnel
