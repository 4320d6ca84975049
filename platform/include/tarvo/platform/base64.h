#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvo::platform {

// Decodes base64 text the way CryptStringToBinaryA with CRYPT_STRING_BASE64 does, into `out`.
// False when the text is not base64 by those rules or decodes to more than out.size() bytes;
// `out` is then left untouched. On success `written` is the number of bytes decoded.
//
// The rules, as Windows applies them (checked under Wine 8 and in Wine's conformance tests,
// which pass on Windows):
//   - the alphabet is A-Z a-z 0-9 + /; space, tab, CR and LF are skipped anywhere; any other
//     byte (including '-', '_', NUL, vertical tab, bytes of 0x80 and above) fails;
//   - padding may be omitted: a last group of 2 or 3 characters gives 1 or 2 bytes, and even a
//     lone last character gives one byte (its 6 bits shifted up);
//   - a '=' that starts a group, or one that completes a group, ends the data: everything after
//     it is ignored unchecked ("VVVV=!!" and "V===VVVV" decode); extra '=' are allowed;
//   - a group that has padding but is not completed by it fails ("V=", "VV=", "V=V=");
//   - unused low bits of the last character are ignored.
//
// OpenSSL's decoders differ, so the Linux implementation checks these rules itself and uses
// EVP_DecodeBlock only for complete groups: EVP_DecodeUpdate/Final reject missing padding, extra
// padding and anything after padding, accept '-' as an end-of-data marker ("VVVV-VV" gives 3
// bytes), and "VVVV=" fails there; EVP_DecodeBlock also rejects embedded whitespace and
// returns padding bytes as zeros.
//
// Empty text decodes to zero bytes on both systems (the Windows call is not made: a length of
// 0 there means a NUL-terminated string).
bool decodeBase64(std::string_view text, std::span<uint8_t> out, size_t& written);

}  // namespace tarvo::platform
