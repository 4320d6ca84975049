#pragma once

#include <functional>
#include <string>

namespace tarvo::tunnel {

// What every component gets to report through: one UTF-8 text, no level. A component whose
// logger is empty logs nothing.
using Logger = std::function<void(const std::string& text)>;

}  // namespace tarvo::tunnel
