#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tunnel {

// What the SSH engine needs to open a session.
struct SshSessionConfig {
    std::string host;  // brackets of an IPv6 literal stay part of it
    uint16_t port = 22;
    std::string user;
    std::string hostKey;
    std::vector<std::string> managerIps;

    bool operator==(const SshSessionConfig&) const = default;
};

}  // namespace tarvo::tunnel
