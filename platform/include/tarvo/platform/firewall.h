#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/platform/address_family.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform {

// An IPv4 or IPv6 address, bytes in network order; an IPv4 address fills the first four.
struct IpAddress {
    AddressFamily family = AddressFamily::ipv4;
    std::array<uint8_t, 16> bytes{};

    static IpAddress fromIpv4(const Ipv4& address);
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Dotted IPv4, or IPv6 text with or without the brackets of a URL host; nothing else.
bool parseIpAddress(std::string_view text, IpAddress& out);
std::string formatIpAddress(const IpAddress& address);

// IANA protocol numbers.
enum class IpProtocol : uint8_t { tcp = 6, udp = 17 };

// One server the tunnel's own packets go to over the physical network.
struct FirewallEndpoint {
    IpAddress address;
    IpProtocol protocol = IpProtocol::udp;
    uint16_t port = 0;
    friend bool operator==(const FirewallEndpoint&, const FirewallEndpoint&) = default;
};

// The blocking rule set of a full tunnel. Blocked, in and out, IPv4 and IPv6: every packet on
// any interface but the tunnel's, and DNS (UDP and TCP port 53) to any server but `dnsServers`,
// on every interface. Let through: loopback; everything on the tunnel adapter (DNS excepted as
// above); the endpoints (address, protocol and port); every protocol to and from the bypass
// targets; DHCPv4 and DHCPv6; IPv6 router solicitation and advertisement and neighbour
// discovery; and what answers a connection that was let out.
struct LeakRules {
    Luid tunnel;
    std::vector<FirewallEndpoint> endpoints;
    std::vector<IpAddress> bypassTargets;
    std::vector<IpAddress> dnsServers;
    friend bool operator==(const LeakRules&, const LeakRules&) = default;
};

// The system's packet filter as far as the service sets it: one rule set of its own, put in as
// a whole and taken out as a whole. Operations return 0 or a Windows error code.
class Firewall {
  public:
    virtual ~Firewall() = default;
    // Puts `rules` in place as one set, replacing the service's set in place; on failure the
    // set that was in place before (or none) stays exactly as it was.
    virtual uint32_t install(const LeakRules& rules) = 0;
    // Takes the service's set away; 0 also when there was none.
    virtual uint32_t remove() = 0;
    // Whether a set of the service's is in place.
    virtual uint32_t report(bool& installed) = 0;
    // True when the set lives only as long as this object's process: a crash then fails open.
    virtual bool endsWithProcess() const = 0;
};

// The system's packet filter: Windows Filtering Platform in a dynamic session on Windows,
// nftables (one inet table) on Linux. `log` receives the lines the filter itself writes; it may
// be empty.
std::unique_ptr<Firewall> createNativeFirewall(std::function<void(const std::string&)> log = {});

}  // namespace tarvo::platform
