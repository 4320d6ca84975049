#pragma once

#include <string>
#include <string_view>

namespace tarvo::platform {

// UTF-8 to UTF-16 the way the system converts (code page 65001, no flags): malformed
// sequences become U+FFFD rather than failing, so only empty input yields an empty result.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace tarvo::platform
