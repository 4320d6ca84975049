/*
 * Forwards UTF-8/UTF-16 conversion on Linux to the shared detail implementations, adding nothing.
 */
#include "tarvo/platform/text.h"

#include "../common/utf.h"

namespace tarvo::platform {

std::u16string utf8ToUtf16(std::string_view text) {
    return detail::utf8ToUtf16(text);
}
std::string utf16ToUtf8(std::u16string_view text) {
    return detail::utf16ToUtf8(text);
}

}  // namespace tarvo::platform
