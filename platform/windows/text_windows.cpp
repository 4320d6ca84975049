/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls, each in two passes:
 * one to size the output, one to fill it. Empty input, or a sizing call that fails, gives an empty
 * string.
 */
#include "tarvo/platform/text.h"

#include "win.h"

namespace tarvo::platform {

std::u16string utf8ToUtf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // The length is passed explicitly, so the count has no terminator and the buffer holds exactly
    // the converted text.
    const int count =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (count <= 0) {
        return {};
    }
    std::wstring out(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), count);
    return win::narrow16(out);
}

std::string utf16ToUtf8(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    // The UTF-16 text is copied into a wstring first because the conversion call takes wchar_t.
    const std::wstring w = win::wide(text);
    const int count = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                          0, nullptr, nullptr);
    if (count <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), count,
                        nullptr, nullptr);
    return out;
}

}  // namespace tarvo::platform
