#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::tunnel {

// Masks keys, tokens, credentials, addresses and ports in a log text. Pure and thread-safe.
std::string redactSecrets(std::string_view text);

// The rewrites redactSecrets applies, in its order; each is one left-to-right pass over the
// previous one's output. Exposed so that a test can drive one rewrite on its own.
enum class RedactStep : uint8_t {
    kHiddenNames,
    kValueNames,
    kPeerLists,
    kKeys,
    kJsonWebTokens,
    kIpv4Addresses,
    kBracketedIpv6Addresses,
};

inline constexpr RedactStep kRedactSteps[] = {
    RedactStep::kHiddenNames,
    RedactStep::kValueNames,
    RedactStep::kPeerLists,
    RedactStep::kKeys,
    RedactStep::kJsonWebTokens,
    RedactStep::kIpv4Addresses,
    RedactStep::kBracketedIpv6Addresses,
};

std::string applyRedactStep(RedactStep step, std::string_view text);

}  // namespace tarvo::tunnel
