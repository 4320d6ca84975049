#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/ipc/message.h"

namespace tarvo::tunnel {

// An IPv4 address as IN_ADDR holds it: four bytes in network order.
using Ipv4Address = std::array<uint8_t, 4>;

// The address as a number, first byte most significant: the order in which lists are sorted.
inline uint32_t ipv4HostOrder(const Ipv4Address& address) {
    return (uint32_t{address[0]} << 24) | (uint32_t{address[1]} << 16) |
           (uint32_t{address[2]} << 8) | uint32_t{address[3]};
}
inline bool ipv4IsZero(const Ipv4Address& address) {
    return ipv4HostOrder(address) == 0;
}

struct Ipv4Prefix {
    Ipv4Address address{};
    uint8_t prefixLength = 0;
    friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// AF_INET as Windows numbers it (and Linux too).
inline constexpr uint16_t kAfInet = 2;

// The 28 bytes of a Windows SOCKADDR_INET holding its IPv4 arm, in the same layout, so the
// WireGuard configuration blob can copy it byte for byte: the family as the host stores a
// USHORT, then the port and the address in network order, then zeros (sin_zero and the rest
// of the IPv6 arm).
struct SockaddrInet {
    uint16_t family = 0;
    std::array<uint8_t, 2> port{};
    Ipv4Address address{};
    std::array<uint8_t, 20> zero{};
    friend bool operator==(const SockaddrInet&, const SockaddrInet&) = default;
};
static_assert(sizeof(SockaddrInet) == 28);

inline uint16_t portHostOrder(const SockaddrInet& endpoint) {
    return static_cast<uint16_t>((endpoint.port[0] << 8) | endpoint.port[1]);
}

// The SSH provider's configuration: the request's text, unchanged.
struct OnlineConfig {
    std::string provider;
    std::string endpoint;
    std::string hostKey;
    std::string managerIps;
    std::string clientVirtualIp;
    std::string serviceVirtualIp;
    std::string proxyCidrs;
    std::string dnsServers;
    int32_t mtu = 0;
    friend bool operator==(const OnlineConfig&, const OnlineConfig&) = default;
};

// The WireGuard configuration in binary form. The private key is zeroed when the record is
// destroyed; copies carry their own key and wipe it on their own destruction.
struct WireGuardConfig {
    std::array<uint8_t, 32> privateKey{};
    std::array<uint8_t, 32> peerPublicKey{};
    SockaddrInet endpoint{};
    std::vector<Ipv4Prefix> allowedIps;
    uint16_t persistentKeepalive = 15;
    Ipv4Prefix clientAddress{{}, 32};
    Ipv4Address serviceVirtualIp{};
    std::vector<Ipv4Address> dnsServers;
    int32_t mtu = 0;
    bool tableOff = false;
    Ipv4Address endpointBypassIp{};
    std::vector<Ipv4Address> managerIps;

    WireGuardConfig() = default;
    WireGuardConfig(const WireGuardConfig&) = default;
    WireGuardConfig(WireGuardConfig&&) = default;
    WireGuardConfig& operator=(const WireGuardConfig&) = default;
    WireGuardConfig& operator=(WireGuardConfig&&) = default;
    ~WireGuardConfig();
};

// Zeroes the private key.
void wipeKey(WireGuardConfig& config);

// Items between commas; empty items are skipped, nothing is trimmed.
std::vector<std::string> splitList(std::string_view text);

// A strict dotted-quad IPv4 address, accepted exactly as inet_pton(AF_INET) accepts it on
// both systems: four decimal parts of 0..255, no leading zeros, nothing else (a NUL byte does
// not end the text early).
bool parseIpv4Address(std::string_view text, Ipv4Address& out);

// "a.b.c.d" (prefix 32) or "a.b.c.d/n", n read as strtol reads it and accepted in 0..32.
bool parseIpv4Prefix(std::string_view text, Ipv4Prefix& out);

OnlineConfig parseOnlineConfig(const Message& request);

// Fills `config` (which holds the defaults) from an "applyConfig" request; false with one of
// the fixed messages in `error` at the first bad field. On failure the record must not be used
// (its private key is already wiped).
bool parseWireGuardConfig(const Message& request, WireGuardConfig& config, std::string& error);

// Clears host bits of the allowed prefixes and sorts and de-duplicates the lists.
void normalizeWireGuardConfig(WireGuardConfig& config);

// False with a fixed message when the engine could not use the record.
bool validateWireGuardConfig(const WireGuardConfig& config, std::string& error);

}  // namespace tarvo::tunnel
