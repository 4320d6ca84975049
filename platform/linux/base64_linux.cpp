/*
 * Decodes base64 into a caller's span by filtering the text itself and handing OpenSSL only
 * complete four-digit groups. classify sorts each byte; decodeBase64 skips whitespace, rejects
 * stray bytes, stops at padding, computes the byte count, completes the last group with 'A' and
 * decodes. On any failure, written stays zero.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "tarvo/platform/base64.h"

namespace tarvo::platform {

namespace {

enum class Kind { digit, padding, space, invalid };

Kind classify(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/') {
        return Kind::digit;
    }
    if (c == '=') {
        return Kind::padding;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        return Kind::space;
    }
    return Kind::invalid;
}

}  // namespace

bool decodeBase64(std::string_view text, std::span<uint8_t> out, size_t& written) {
    written = 0;
    // Windows' grammar first (see the header); OpenSSL only ever sees whole, clean groups.
    std::string digits;
    digits.reserve(text.size() + 3);
    size_t counted = 0;  // digits and padding, as Windows counts group positions
    bool padded = false;
    for (const char ch : text) {
        const Kind kind = classify(static_cast<unsigned char>(ch));
        if (kind == Kind::invalid) {
            return false;
        }
        if (kind == Kind::space) {
            continue;
        }
        // Once padding is seen, only more padding may follow; a digit there fails.
        if (padded && kind != Kind::padding) {
            return false;
        }
        if (kind == Kind::padding) {
            // Padding that falls on a group boundary ends the input, and the loop ignores
            // everything after it.
            if (counted % 4 == 0) {
                break;
            }
            ++counted;
            padded = true;
            if (counted % 4 == 0) {
                break;
            }
            continue;
        }
        digits.push_back(ch);
        ++counted;
    }
    // Padding must complete its group: 'QQ=' counts three positions and fails.
    if (padded && counted % 4 != 0) {
        return false;
    }

    const size_t rest = digits.size() % 4;
    // Three leftover digits give two bytes and two give one: 'QUJDRA' is one group (3 bytes) plus
    // a rest of 2 (1 byte), so 4 bytes.
    const size_t size = digits.size() / 4 * 3 + (rest == 3 ? 2 : rest == 0 ? 0 : 1);
    if (size > out.size()) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    // 'A' carries zero bits, so completing the last group leaves the wanted bytes unchanged.
    if (rest != 0) {
        digits.append(4 - rest, 'A');
    }
    if (digits.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    std::vector<uint8_t> decoded(digits.size() / 4 * 3);
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const uint8_t*>(digits.data()),
                                  static_cast<int>(digits.size()));
    // Each completed group yields exactly three bytes, so any other count means OpenSSL rejected
    // the data.
    if (n < 0 || static_cast<size_t>(n) != decoded.size()) {
        return false;
    }
    std::copy_n(decoded.begin(), size, out.begin());
    written = size;
    return true;
}

}  // namespace tarvo::platform
