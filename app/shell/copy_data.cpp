#include "app/shell/copy_data.h"

namespace corvel {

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
    return std::string(bytes, cbData - 1);
}

}  // namespace corvel
