#include "app/shell/copy_data.h"

namespace corvel {

namespace {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no encoded
// surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned char low = 0x80;  // range of the second byte, narrowed for some leads
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (length > text.size() - i) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

std::vector<char> DeepLinkCopyDataBytes(std::string_view link) {
    std::vector<char> bytes(link.begin(), link.end());
    bytes.push_back('\0');
    return bytes;
}

std::optional<std::string> ReadForwardedLink(bool hasCopyData, std::uint64_t dwData,
                                             const void* lpData, std::uint32_t cbData) {
    if (!hasCopyData || dwData != kDeepLinkCopyDataTag || lpData == nullptr || cbData <= 1) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(lpData);
    if (bytes[cbData - 1] != '\0') {
        return std::nullopt;
    }
    std::string link(bytes, cbData - 1);
    // The UI decodes it as strict UTF-8, as a second instance's own arguments already are.
    if (!IsValidUtf8(link)) {
        return std::nullopt;
    }
    return link;
}

}  // namespace corvel
