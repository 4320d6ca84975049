#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarvo/platform/sockets.h"

namespace tarvo::tunnel {

// Where one SSH session goes; copied into each session.
struct SshTunParams {
    std::string host;  // host name or IPv4 literal
    uint16_t port = 22;
    std::string user;
    std::string hostKey;  // "ssh-ed25519 " and the Base64 of the server's key blob
};

// How a session reports; copied into each session, all called on the session thread. An empty
// callback is skipped.
struct SshTunCallbacks {
    // One IPv4 packet from the server.
    std::function<void(std::vector<uint8_t>&& packet)> onPacket;
    // "connected", a failure word of the pumps, or "stopped".
    std::function<void(const std::string& state)> onState;
    // The connect sequence ended: empty on success, otherwise the failure text.
    std::function<void(const std::string& error)> onResult;
    // A new TCP socket before it connects; false abandons the attempt.
    std::function<bool(platform::SocketHandle socket)> protectSocket;
};

}  // namespace tarvo::tunnel
