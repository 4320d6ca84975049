#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

inline constexpr std::string_view kDeepLinkPrefix = "tarvo://open";

// A deep link starts with the exact prefix bytes; case matters.
bool IsDeepLink(std::string_view text);

// UTF-16 to UTF-8 that fails on an unpaired surrogate instead of replacing it, as the system
// converter does when asked to refuse invalid characters.
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);

// The split command line (program name first) as the UI's arguments: the program name is
// dropped and each element converted with Utf16ToUtf8Strict; one that does not convert becomes
// an empty string.
std::vector<std::string> ArgumentsFromCommandLine(const std::vector<std::u16string>& argv);

// The first argument that is a deep link, or empty.
std::string FirstDeepLink(const std::vector<std::string>& arguments);

}  // namespace corvel
