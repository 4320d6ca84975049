/*
 * Converts text between UTF-8 and UTF-16 by decoding each sequence to one code point and
 * re-encoding it, with malformed input replaced rather than rejected. It also trims Unicode white
 * space and compares text ignoring case for A to Z only. All functions are pure and share no
 * state.
 */
#include "app/channels/channel_text.h"

#include <cstdint>

namespace corvel {

namespace {

// Emitted for every rejected sequence in both directions.
constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t c) {
    // Example: U+1F600 gives 0xF600 after the subtraction, so the high unit is 0xD800 + 0x3D =
    // 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00. Callers pass only values up to 0x10FFFF.
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// Example: U+20AC falls in the three-byte range and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Output never has more units than input bytes: each code point takes at most as many UTF-16
    // units as UTF-8 bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte or a lead from 0xF8 up gives one replacement per byte.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t taken = 1;
        // Stops at the first byte that is not a continuation, or at the end. The bytes taken so
        // far become one replacement and the next byte starts afresh, so E2 82 41 gives U+FFFD
        // then A.
        while (taken < length && i + taken < text.size() &&
               (static_cast<uint8_t>(text[i + taken]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<uint8_t>(text[i + taken]) & 0x3F);
            ++taken;
        }
        // Rejects truncated, overlong, out-of-range and surrogate sequences. C0 80 decodes to 0,
        // below the 0x80 minimum; F4 90 80 80 decodes to 0x110000. Leads F5 to F7 pass the mask
        // test but fail here.
        if (taken < length || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(kReplacement);
        } else {
            appendUtf16(out, c);
        }
        i += taken;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Pairs only a high surrogate directly followed by a low one. D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

bool IsWideSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Empty or all-space input yields an empty string; the second loop stops at begin, so nothing is
// scanned twice.
std::u16string TrimWide(std::u16string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsWideSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsWideSpace(text[end - 1])) {
        --end;
    }
    return std::u16string(text.substr(begin, end - begin));
}

std::u16string LowerAscii(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return out;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    // The size check comes first, so strings of different lengths are never copied.
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

}  // namespace corvel
