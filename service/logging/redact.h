#pragma once

#include <string>
#include <string_view>

namespace tarvo::tunnel {

// Masks keys, tokens, credentials, addresses and ports in a log text. Pure and thread-safe.
std::string redactSecrets(std::string_view text);

}  // namespace tarvo::tunnel
