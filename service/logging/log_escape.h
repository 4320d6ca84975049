#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::tunnel {

namespace log_escape_detail {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there starts none.
inline size_t utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;  // range of the second byte; the others are 80..BF
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// C1 controls (NEL among them) and the line and paragraph separators: viewers may break there.
inline bool breaksOrControls(std::string_view sequence) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) {
        return b(0) == 0xc2 && b(1) <= 0x9f;
    }
    return sequence.size() == 3 && b(0) == 0xe2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9);
}

}  // namespace log_escape_detail

// Text from outside the service (a client's stop reason, a reported state) made safe for one log
// line: control characters, the line and paragraph separators and bytes that are not UTF-8 are
// written as \x{NN}, one per byte, so the text can neither end its line nor forge the next one.
// Printable text, UTF-8 included, is kept. Each escape begins and ends with a non-word character,
// so redaction still sees a name, key or address next to it at a word boundary.
inline std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x{";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
            out += '}';
        }
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += text[i];
            ++i;
            continue;
        }
        const size_t length = byte < 0x80 ? 0 : log_escape_detail::utf8SequenceLength(text, i);
        const std::string_view sequence = text.substr(i, length == 0 ? 1 : length);
        if (length == 0 || log_escape_detail::breaksOrControls(sequence)) {
            escape(sequence);
        } else {
            out += sequence;
        }
        i += sequence.size();
    }
    return out;
}

}  // namespace tarvo::tunnel
