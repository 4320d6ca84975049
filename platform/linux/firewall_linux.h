#pragma once

#include <string>

#include "tarvo/platform/firewall.h"

namespace tarvo::platform::nft {

// The service's one table; nothing else in the ruleset is touched.
inline constexpr const char* kTableName = "corvel_leak_guard";

// The nftables text that replaces the table with one holding `rules`, in one transaction: the
// table is made (if missing), deleted and made anew, so the buffer either applies whole or not
// at all.
std::string installText(const LeakRules& rules);
// The text that removes the table whether or not it exists.
std::string removeText();

}  // namespace tarvo::platform::nft
