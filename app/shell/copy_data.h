#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// dwData of the WM_COPYDATA that forwards a deep link to the running instance ("TRVO").
inline constexpr std::uint64_t kDeepLinkCopyDataTag = 0x5452564F;

// lpData of the forwarding message: the link's bytes and one zero; cbData is its size.
std::vector<char> DeepLinkCopyDataBytes(std::string_view link);

// The link a received WM_COPYDATA carries, or nothing when the message is not ours: no
// structure, another tag, no data, only the terminator, or a last byte that is not the zero
// terminator (the sender's buffer then does not match cbData), or a link that is not UTF-8.
std::optional<std::string> ReadForwardedLink(bool hasCopyData, std::uint64_t dwData,
                                             const void* lpData, std::uint32_t cbData);

}  // namespace corvel
