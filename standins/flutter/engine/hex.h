/*
 * Converts bytes to lowercase hexadecimal text and back: two characters per byte, high nibble
 * first. fromHex accepts digits in either case and rejects anything else.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::flutter_standin {

inline std::string toHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The shift picks the high nibble; for 0xa7 this gives 'a', then the mask gives '7'.
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xf]);
    }
    return text;
}

inline std::string toHex(const std::vector<uint8_t>& data) {
    return toHex(data.data(), data.size());
}

// Nullopt for an odd length or a character that is not a hex digit.
inline std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The length is even, so i + 1 is always in range.
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace tarvo::flutter_standin
