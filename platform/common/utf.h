/*
 * Declares conversions of text between UTF-8 and UTF-16, each returning a new string.
 */
#pragma once

#include <string>
#include <string_view>

namespace tarvo::platform::detail {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace tarvo::platform::detail
