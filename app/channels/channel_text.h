#pragma once

// Text helpers shared by the channels: the UI speaks UTF-8, Windows command lines UTF-16.

#include <string>
#include <string_view>

namespace corvel {

// Invalid sequences become U+FFFD, as MultiByteToWideChar does without MB_ERR_INVALID_CHARS.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Unicode white space, the characters iswspace takes in the C locale of Windows.
bool IsWideSpace(char16_t c);
std::u16string TrimWide(std::u16string_view text);
// Lowers A to Z only; no other case folding.
std::u16string LowerAscii(std::u16string_view text);
// Case-insensitive for A to Z only, as _wcsicmp in the C locale.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace corvel
