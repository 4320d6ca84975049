#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/platform/address_family.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {

// The IPv4 and interface side of the system's IP stack, shaped after the IP Helper API: every
// operation returns 0 or a Windows error code, and the codes callers branch on keep their
// Windows meaning on every system: 5010 when an address or route to be created already exists,
// 1168 when an interface, address or route to be read or deleted does not, 127 when the system
// lacks the call.
//
// On Linux (rtnetlink) a LUID is the ifindex, and the Windows notions Linux lacks map so:
// - interface metric: Linux has none; it reads as 0, writes of it are ignored, and a route's
//   metric is its kernel priority, so "route + interface metric" is the route priority;
// - a default route created through the stack: the low interface metric that makes a tunnel's
//   default win on Windows has no Linux equivalent, and a physical default may have priority 0,
//   so it is installed as the halves 0.0.0.0/1 and 128.0.0.0/1 (longer than any default, shorter
//   than every other prefix); the table reads them as they are, and deleting the /0 deletes both;
// - DAD state: IPv4 has no duplicate address detection there; address rows read as preferred
//   and the state asked for on create is ignored;
// - interface type: derived from the link's hardware type (loopback 24, Ethernet 6, Wi-Fi 71,
//   TUN and IP tunnels 131, anything else 1);
// - weak-host send: Linux sends by the weak-host model on every interface as a system-wide
//   behaviour, not a per-interface switch, so it reads as false and writes are ignored;
// - operational status: up when the kernel reports up, or reports unknown for a link that is
//   administratively up with carrier (TUN and loopback never report up);
// - "connected" of an IP interface: the link has carrier;
// - IPv6 interface parameters: the per-interface IPv6 sysctls (mtu, accept_ra, dad_transmits);
//   the IPv6 entry is missing (1168) when IPv6 is disabled on the link;
// - best route from an interface: chosen by the same rule as on Windows (longest prefix, then
//   route + interface metric, then table order) over the main table's routes on that link;
// - interface GUID: Linux has none; the GUID of an interface carries its ifindex and means
//   something only to this stack;
// - DNS servers of an interface: Linux has no system-wide per-interface resolver setting to
//   write, so the stack records them and logs the change; reads return the record.

inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;

// Interface types (IANA ifType, as Windows reports them).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;
inline constexpr uint32_t kIfTypeIeee80211 = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;

// Operational status, numbered as IF_OPER_STATUS.
inline constexpr uint32_t kIfOperStatusUp = 1;
inline constexpr uint32_t kIfOperStatusDown = 2;

inline constexpr uint32_t kDadStatePreferred = 4;
inline constexpr uint32_t kRouterDiscoveryDisabled = 0;
inline constexpr uint32_t kRouterDiscoveryEnabled = 1;

struct Luid {
    uint64_t value = 0;
    friend bool operator==(const Luid&, const Luid&) = default;
};

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// An IPv4 address, bytes in network order.
struct Ipv4 {
    std::array<uint8_t, 4> bytes{};

    uint32_t hostOrder() const {
        return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
               bytes[3];
    }
    static Ipv4 fromHostOrder(uint32_t v) {
        return Ipv4{{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
    }
    bool isZero() const { return hostOrder() == 0; }
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// Dotted decimal only, as the system's address parser takes IPv4 text: four decimal parts of
// 0 to 255 without leading zeros, nothing else.
bool parseIpv4(std::string_view text, Ipv4& out);
std::string formatIpv4(const Ipv4& address);
// True when `address` lies in prefix/prefixLength (0 to 32).
bool ipv4InPrefix(const Ipv4& address, const Ipv4& prefix, uint8_t prefixLength);

// The IP-level parameters of one interface for one family (MIB_IPINTERFACE_ROW).
struct IpInterfaceEntry {
    AddressFamily family = AddressFamily::ipv4;
    Luid interfaceLuid;
    uint32_t interfaceIndex = 0;
    bool useAutomaticMetric = true;
    uint32_t metric = 0;
    uint32_t nlMtu = 0;
    uint32_t sitePrefixLength = 0;
    uint32_t routerDiscoveryBehavior = kRouterDiscoveryEnabled;
    uint32_t dadTransmits = 0;
    bool managedAddressConfigurationSupported = false;
    bool otherStatefulConfigurationSupported = false;
    bool forwardingEnabled = false;
    bool weakHostSend = false;
    bool connected = false;
};

// One IPv4 unicast address (MIB_UNICASTIPADDRESS_ROW).
struct UnicastAddressRow {
    Luid interfaceLuid;
    uint32_t interfaceIndex = 0;
    Ipv4 address;
    uint8_t onLinkPrefixLength = 32;
    uint32_t dadState = kDadStatePreferred;
};

// One IPv4 route (MIB_IPFORWARD_ROW2). A zero next hop means on-link.
struct RouteRow {
    Luid interfaceLuid;
    uint32_t interfaceIndex = 0;
    Ipv4 destination;
    uint8_t prefixLength = 0;
    Ipv4 nextHop;
    uint32_t metric = 0;
};

// The link-level view of one interface (MIB_IF_ROW2).
struct IfEntry {
    Luid interfaceLuid;
    uint32_t interfaceIndex = 0;
    uint32_t type = kIfTypeOther;
    uint32_t operStatus = kIfOperStatusDown;
    uint32_t mtu = 0;
    std::string alias;
    std::string description;
};

// One adapter as the IPv4 adapter list reports it (IP_ADAPTER_ADDRESSES).
struct AdapterInfo {
    Luid luid;
    uint32_t interfaceIndex = 0;
    uint32_t ifType = kIfTypeOther;
    uint32_t operStatus = kIfOperStatusDown;
    std::vector<Ipv4> unicastAddresses;
    std::string description;
};

// Cancels its change notification when destroyed, waiting for a handler call in progress; so a
// handler must never destroy its own registration.
class ChangeRegistration {
  public:
    virtual ~ChangeRegistration() = default;
};

class IpStack {
  public:
    virtual ~IpStack() = default;

    virtual uint32_t getIpInterface(AddressFamily family, Luid luid, IpInterfaceEntry& out) = 0;
    // Writes the parameters of entry.interfaceLuid for entry.family.
    virtual uint32_t setIpInterface(const IpInterfaceEntry& entry) = 0;

    // Creates the address; fills row.interfaceIndex. 5010 when the address already exists on
    // any interface.
    virtual uint32_t createUnicastAddress(UnicastAddressRow& row) = 0;
    // Deletes row.address from row.interfaceLuid; 1168 when it is not there.
    virtual uint32_t deleteUnicastAddress(const UnicastAddressRow& row) = 0;
    virtual uint32_t getUnicastAddressTable(std::vector<UnicastAddressRow>& out) = 0;

    // Creates the route; fills row.interfaceIndex. 5010 when the same destination, prefix, next
    // hop and interface exist.
    virtual uint32_t createRoute(RouteRow& row) = 0;
    // 1168 when no such route exists.
    virtual uint32_t deleteRoute(const RouteRow& row) = 0;
    // The IPv4 route table in the system's order.
    virtual uint32_t getRouteTable(std::vector<RouteRow>& out) = 0;
    // The route the system would use from `luid` to `destination`; 1231 when there is none.
    virtual uint32_t getBestRoute(Luid luid, const Ipv4& destination, RouteRow& out) = 0;

    // The adapters with IPv4 enabled, in the system's order.
    virtual uint32_t getAdapters(std::vector<AdapterInfo>& out) = 0;
    virtual uint32_t getIfEntry(Luid luid, IfEntry& out) = 0;
    virtual uint32_t luidToGuid(Luid luid, Guid& out) = 0;

    // Sets the interface's static IPv4 DNS servers: a comma-separated list of addresses; empty
    // text clears them.
    virtual uint32_t setInterfaceDnsServers(const Guid& interfaceGuid,
                                            const std::string& nameServers) = 0;
    virtual uint32_t getInterfaceDnsServers(Luid luid, std::vector<Ipv4>& out) = 0;

    // Calls `handler` on a system thread after IPv4 route changes (or interface changes). The
    // handler must return quickly; it gets no detail of what changed.
    virtual uint32_t notifyRouteChanges(std::function<void()> handler,
                                        std::unique_ptr<ChangeRegistration>& out) = 0;
    virtual uint32_t notifyInterfaceChanges(std::function<void()> handler,
                                            std::unique_ptr<ChangeRegistration>& out) = 0;
};

// The system's IP stack. `log` receives the lines the stack itself writes (on Linux the DNS
// servers it records); it may be empty.
std::unique_ptr<IpStack> createNativeIpStack(std::function<void(const std::string&)> log = {});

}  // namespace tarvo::platform
