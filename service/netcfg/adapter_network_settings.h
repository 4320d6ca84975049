#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tunnel {

// A prefix routed into the tunnel.
struct RoutePrefix {
    std::string network;  // dotted IPv4
    uint8_t prefixLength = 32;

    bool operator==(const RoutePrefix&) const = default;
};

// The IPv4 settings a tunnel adapter gets, filled by whoever brings the adapter up.
struct AdapterNetworkSettings {
    std::string address;  // dotted IPv4
    uint8_t prefixLength = 32;
    std::string serviceAddress;  // may be empty; gets a /32 route when routes are installed
    std::vector<RoutePrefix> routes;
    bool installRoutes = true;  // false: no route of any kind ("routes=off")
    std::vector<std::string> dnsServers;
    int32_t mtu = 0;  // 0 or less asks for the automatic MTU

    bool operator==(const AdapterNetworkSettings&) const = default;
};

}  // namespace tarvo::tunnel
