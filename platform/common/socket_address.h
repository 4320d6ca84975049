#pragma once
// Conversions between the port's socket addresses and the structures of the sockets API, which
// Winsock and BSD sockets share. Include after the system's socket headers.

#include <cstring>
#include <string>
#include <vector>

#include "tarvo/platform/sockets.h"

namespace tarvo::platform::detail {

// One answer of a lookup as the port's address; false for a family other than IPv4 and IPv6.
inline bool fromSockaddr(const sockaddr* system, SocketAddress& address) {
    address = SocketAddress{};
    if (system->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(system);
        address.family = AddressFamily::ipv6;
        std::memcpy(address.address.data(), &in6->sin6_addr, 16);
        address.port = ntohs(in6->sin6_port);
        address.scopeId = in6->sin6_scope_id;
        return true;
    }
    if (system->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(system);
        std::memcpy(address.address.data(), &in4->sin_addr, 4);
        address.port = ntohs(in4->sin_port);
        return true;
    }
    return false;
}

// Resolves a host for TCP: the IPv4 and IPv6 answers in getaddrinfo's order, or its error.
inline int32_t resolveTcp(const std::string& host, uint16_t port, std::vector<SocketAddress>& out) {
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        return rc;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address;
        if (entry->ai_addr != nullptr && fromSockaddr(entry->ai_addr, address)) {
            out.push_back(address);
        }
    }
    freeaddrinfo(list);
    return 0;
}

// Fills the system's address for a connect and returns its length.
inline socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
    storage = sockaddr_storage{};
    if (address.family == AddressFamily::ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        in6->sin6_scope_id = address.scopeId;
        std::memcpy(&in6->sin6_addr, address.address.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    std::memcpy(&in4->sin_addr, address.address.data(), 4);
    return sizeof(sockaddr_in);
}

}  // namespace tarvo::platform::detail
