// A small recording model of the IP Helper entry points for tests: interfaces, addresses and
// routes as a system holds them, every writing call recorded in order and checked field by
// field as it arrives, and chosen answers for the next calls of an entry point. Tests set
// `model` to their own Model and hand modelCalls() to platform::win::createIpHelperStack.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/ip_helper.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::tunnel {
namespace {

using platform::Luid;
using platform::win::DnsInterfaceSettings;
using platform::win::IpHelperCalls;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// LUIDs of the interfaces the tests add; the trailing comments give the ifIndex and metric each
// test pairs with it, which `addInterface` takes from its caller.
constexpr uint64_t kTunnel = 100;      // ifIndex 7
constexpr uint64_t kEthernet = 1;      // ifIndex 3, default route metric 25
constexpr uint64_t kWifi = 2;          // ifIndex 4, default route metric 35
constexpr uint64_t kLoopback = 9;      // ifIndex 1
constexpr uint64_t kNoAddress = 5;     // ifIndex 11: up, a default route, no address
constexpr uint64_t kDisconnected = 6;  // ifIndex 12, down

// Lifetime value for "never expires", used both by the initialize call and by the rows the model
// stores.
constexpr ULONG kInfinite = 0xFFFFFFFF;
// What the model's initialize calls put where the documentation says "an illegal value".
constexpr UCHAR kIllegalSitePrefixLength = 0xFF;
// Like the other illegal values here, the initialize calls leave it in place, so a check can see
// whether the stack overwrote the field.
constexpr ULONG kIllegalMetric = 0xFFFFFFFF;
constexpr auto kIllegalProtocol = static_cast<NL_ROUTE_PROTOCOL>(0x3FFF);
constexpr UINT8 kIllegalOnLinkPrefixLength = 0xFF;

// Addresses that are not IPv4 print only their family number, so an IPv6 row in an expectation
// shows up as a mismatch.
std::string ipText(const SOCKADDR_INET& a) {
    if (a.si_family != AF_INET) {
        return "family" + std::to_string(a.si_family);
    }
    platform::Ipv4 ip;
    std::memcpy(ip.bytes.data(), &a.Ipv4.sin_addr, 4);
    return platform::formatIpv4(ip);
}

// Builds a zero-filled IPv4 socket address with only the family and address set; a parse failure
// becomes a test failure naming the text.
SOCKADDR_INET ipv4(const char* text) {
    SOCKADDR_INET out{};
    platform::Ipv4 ip;
    EXPECT_TRUE(platform::parseIpv4(text, ip)) << text;
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, ip.bytes.data(), 4);
    return out;
}

// Addresses are compared and masked in host order so that prefix arithmetic works on plain
// integers.
uint32_t hostOrder(const SOCKADDR_INET& a) {
    return ntohl(a.Ipv4.sin_addr.s_addr);
}

bool sameIp(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
    return a.si_family == b.si_family && hostOrder(a) == hostOrder(b);
}

bool covers(const IP_ADDRESS_PREFIX& prefix, const SOCKADDR_INET& target) {
    const uint8_t bits = prefix.PrefixLength;
    // A /0 is special-cased because shifting a 32-bit value by 32 is undefined; its mask is 0, so
    // it covers every address.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (hostOrder(prefix.Prefix) & mask) == (hostOrder(target) & mask);
}

// One interface as the system holds it: `v4` and `v6` are the rows GetIpInterfaceEntry hands out
// and SetIpInterfaceEntry replaces, and `dnsServers` is the last name-server text set on it.
struct ModelInterface {
    uint64_t luid = 0;
    NET_IFINDEX index = 0;
    IFTYPE type = IF_TYPE_ETHERNET_CSMACD;
    IF_OPER_STATUS oper = IfOperStatusUp;
    ULONG mtu = 1500;
    std::wstring description;
    MIB_IPINTERFACE_ROW v4{};
    // When false, an IPv6 interface-row lookup answers not-found, as for an interface without
    // IPv6.
    bool hasV6 = true;
    MIB_IPINTERFACE_ROW v6{};
    std::wstring dnsServers;

    // A GUID built from the LUID, so the LUID-to-GUID conversion and the DNS call agree: LUID 100
    // gives Data1 0x7A000064 and Data4[0] 100.
    GUID guid() const {
        return GUID{0x7A000000u | static_cast<uint32_t>(luid),
                    0x1234,
                    0x5678,
                    {static_cast<uint8_t>(luid), 1, 2, 3, 4, 5, 6, 7}};
    }
};

// An interface row as a system reports it, with a value in every field that NetCfg does not
// set, so that a field the stack fails to keep shows.
MIB_IPINTERFACE_ROW systemInterfaceRow(ADDRESS_FAMILY family, uint64_t luid, NET_IFINDEX index,
                                       ULONG metric) {
    // Starts zeroed, then fills non-default values below, so that any field the stack zeroes or
    // rewrites differs from what was held.
    MIB_IPINTERFACE_ROW r{};
    r.Family = family;
    r.InterfaceLuid.Value = luid;
    r.InterfaceIndex = index;
    r.MaxReassemblySize = 65535;
    r.InterfaceIdentifier = 0x1122334455667788ull;
    r.MinRouterAdvertisementInterval = 200;
    r.MaxRouterAdvertisementInterval = 600;
    // Every boolean the stack must keep is on, so that a stack that wrote FALSE would show.
    r.AdvertisingEnabled = TRUE;
    r.ForwardingEnabled = TRUE;
    r.WeakHostSend = TRUE;
    r.WeakHostReceive = TRUE;
    r.UseAutomaticMetric = TRUE;
    r.UseNeighborUnreachabilityDetection = TRUE;
    r.ManagedAddressConfigurationSupported = TRUE;
    r.OtherStatefulConfigurationSupported = TRUE;
    r.AdvertiseDefaultRoute = TRUE;
    r.RouterDiscoveryBehavior = RouterDiscoveryDhcp;
    r.DadTransmits = 1;
    r.BaseReachableTime = 30000;
    r.RetransmitTime = 1000;
    r.PathMtuDiscoveryTimeout = 600000;
    r.LinkLocalAddressBehavior = LinkLocalDelayed;
    r.LinkLocalAddressTimeout = 6000;
    // Each zone index differs, for example 7, 8, 9 for ifIndex 7, so a shuffled or zeroed array
    // shows.
    for (ULONG i = 0; i < ScopeLevelCount; ++i) {
        r.ZoneIndices[i] = index + i;
    }
    r.SitePrefixLength = 64;  // what the system reports for IPv4 too
    r.Metric = metric;
    r.NlMtu = 1500;
    r.Connected = TRUE;
    r.SupportsWakeUpPatterns = TRUE;
    r.SupportsNeighborDiscovery = TRUE;
    r.SupportsRouterDiscovery = TRUE;
    r.ReachableTime = 27000;
    r.TransmitOffload.NlChecksumSupported = TRUE;
    r.ReceiveOffload.TlGiantSendOffloadSupported = TRUE;
    // Set so that the stack must carry this field through unchanged.
    r.DisableDefaultRoutes = TRUE;
    return r;
}

// The system behind the entry points: interfaces, addresses and routes, the answers chosen
// for the next calls of an entry point, and the writing calls in the order they came.
struct Model {
    // Interfaces in insertion order; the LUID lookup and the adapter listing both walk them in
    // this order.
    std::vector<ModelInterface> interfaces;
    std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
    std::vector<MIB_IPFORWARD_ROW2> routes;
    // One text line for each writing call, appended before its chosen answer is applied, so failed
    // calls appear too.
    std::vector<std::string> writes;
    // Per entry point: codes for its next calls (0: answer as the system would), then a code
    // for every later call.
    std::map<std::string, std::deque<DWORD>> next;
    // The code an entry point answers once its queue in `next` is empty; with neither queue nor
    // entry, the call behaves as the system would.
    std::map<std::string, DWORD> always;
    // Tables handed out minus tables freed, so a test can check that every table was returned.
    int tablesOut = 0;

    // Codes are keyed by call name, and the IP-interface calls add a family tag such as "(v4)"; a
    // 0 taken from the queue is used up yet lets the call run normally, because every caller only
    // returns a nonzero code early.
    DWORD answer(const std::string& call) {
        auto n = next.find(call);
        if (n != next.end() && !n->second.empty()) {
            const DWORD code = n->second.front();
            n->second.pop_front();
            return code;
        }
        auto a = always.find(call);
        return a != always.end() ? a->second : 0;
    }

    // Linear search by LUID; the pointer stays valid only until the next interface is added, since
    // the vector may reallocate.
    ModelInterface* find(uint64_t luid) {
        for (auto& i : interfaces) {
            if (i.luid == luid) {
                return &i;
            }
        }
        return nullptr;
    }

    // Holds identical rows for both families with the given metric; the returned reference has the
    // same lifetime limit as the pointers from `find`.
    ModelInterface& addInterface(uint64_t luid, NET_IFINDEX index, IFTYPE type, ULONG metric,
                                 const wchar_t* description) {
        ModelInterface i;
        i.luid = luid;
        i.index = index;
        i.type = type;
        i.description = description;
        i.v4 = systemInterfaceRow(AF_INET, luid, index, metric);
        i.v6 = systemInterfaceRow(AF_INET6, luid, index, metric);
        interfaces.push_back(i);
        return interfaces.back();
    }

    // The interface must already exist, because its index is read through `find` with no null
    // check.
    void addAddress(uint64_t luid, const char* address, UINT8 prefixLength) {
        MIB_UNICASTIPADDRESS_ROW r{};
        r.Address = ipv4(address);
        r.InterfaceLuid.Value = luid;
        r.InterfaceIndex = find(luid)->index;
        r.PrefixOrigin = IpPrefixOriginManual;
        r.SuffixOrigin = IpSuffixOriginManual;
        r.ValidLifetime = kInfinite;
        r.PreferredLifetime = kInfinite;
        r.OnLinkPrefixLength = prefixLength;
        r.DadState = IpDadStatePreferred;
        addresses.push_back(r);
    }

    // The interface must already exist; stored routes carry the network-management protocol, as
    // `createIpForwardEntry2` also stores them.
    void addRoute(uint64_t luid, const char* prefix, UINT8 prefixLength, const char* nextHop,
                  ULONG metric) {
        MIB_IPFORWARD_ROW2 r{};
        r.InterfaceLuid.Value = luid;
        r.InterfaceIndex = find(luid)->index;
        r.DestinationPrefix.Prefix = ipv4(prefix);
        r.DestinationPrefix.PrefixLength = prefixLength;
        r.NextHop = ipv4(nextHop);
        r.Metric = metric;
        r.Protocol = RouteProtocolNetMgmt;
        r.ValidLifetime = kInfinite;
        r.PreferredLifetime = kInfinite;
        routes.push_back(r);
    }

    // Each route on the LUID as "prefix/length via next-hop", in stored order, so tests compare
    // whole lists.
    std::vector<std::string> routesOn(uint64_t luid) const {
        std::vector<std::string> out;
        for (const auto& r : routes) {
            if (r.InterfaceLuid.Value == luid) {
                out.push_back(ipText(r.DestinationPrefix.Prefix) + "/" +
                              std::to_string(r.DestinationPrefix.PrefixLength) + " via " +
                              ipText(r.NextHop));
            }
        }
        return out;
    }

    // Each address on the LUID as "address/on-link-prefix", in stored order.
    std::vector<std::string> addressesOn(uint64_t luid) const {
        std::vector<std::string> out;
        for (const auto& a : addresses) {
            if (a.InterfaceLuid.Value == luid) {
                out.push_back(ipText(a.Address) + "/" + std::to_string(a.OnLinkPrefixLength));
            }
        }
        return out;
    }
};

// The entry points take no context: they reach the model of the running test through this.
Model* model = nullptr;

// Used in write records and failure messages, so the LUID prints as a plain decimal value.
std::string luidText(const NET_LUID& luid) {
    return "luid=" + std::to_string(luid.Value);
}

std::string familyTag(ADDRESS_FAMILY family) {
    return family == AF_INET ? "(v4)" : family == AF_INET6 ? "(v6)" : "(family?)";
}

// An IPv4 socket address as the stack must fill it: the family, the address, nothing else.
void expectPlainIpv4(const SOCKADDR_INET& a, const std::string& what) {
    // Port and padding must stay zero, so the stack has to fill the socket address from a zeroed
    // value.
    EXPECT_EQ(a.si_family, AF_INET) << what;
    EXPECT_EQ(a.Ipv4.sin_port, 0) << what;
    for (char c : a.Ipv4.sin_zero) {
        EXPECT_EQ(c, 0) << what;
    }
}

// A row naming an interface the model does not hold is a failure, not a silent not-found.
void expectKnownInterface(const NET_LUID& luid, const std::string& what) {
    EXPECT_NE(model->find(luid.Value), nullptr) << what << " on unknown " << luidText(luid);
}

// --- IP interface -----------------------------------------------------------------------

VOID NETIOAPI_API_ initializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    // Zeroes everything and sets the family to unspecified, so the caller must set the family and
    // LUID before the get.
    std::memset(row, 0, sizeof *row);
    row->Family = AF_UNSPEC;
}

NETIO_STATUS NETIOAPI_API_ getIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    // Only IPv4 or IPv6 may be asked for, and the index must be left at 0 so the LUID alone
    // selects the interface.
    EXPECT_TRUE(row->Family == AF_INET || row->Family == AF_INET6) << row->Family;
    EXPECT_EQ(row->InterfaceIndex, 0u) << "the LUID names the interface";
    // The chosen answer is looked up per family, for example "GetIpInterfaceEntry(v6)".
    if (DWORD e = model->answer("GetIpInterfaceEntry" + familyTag(row->Family))) {
        return e;
    }
    ModelInterface* i = model->find(row->InterfaceLuid.Value);
    if (i == nullptr || (row->Family == AF_INET6 && !i->hasV6)) {
        return ERROR_NOT_FOUND;
    }
    *row = row->Family == AF_INET ? i->v4 : i->v6;
    return NO_ERROR;
}

// The fields NetCfg sets, and every other field as the system reported it.
void expectInterfaceRow(const MIB_IPINTERFACE_ROW& row, const MIB_IPINTERFACE_ROW& held) {
    // Checks both halves of a write: the fields the stack changes must hold these values, and
    // every other field must equal the held row.
    const bool v4 = row.Family == AF_INET;
    EXPECT_EQ(row.UseAutomaticMetric, FALSE);
    EXPECT_EQ(row.Metric, 5u);
    EXPECT_EQ(row.RouterDiscoveryBehavior, RouterDiscoveryDisabled);
    EXPECT_EQ(row.DadTransmits, 0u);
    EXPECT_EQ(row.ManagedAddressConfigurationSupported, FALSE);
    EXPECT_EQ(row.OtherStatefulConfigurationSupported, FALSE);
    if (v4) {
        // An IPv4 row must carry a site prefix length of 0, although the system reported 64 for
        // it.
        EXPECT_EQ(row.SitePrefixLength, 0u) << "IPv4 takes no site prefix";
    } else {
        // The IPv6 MTU must be set to 1280, while the site prefix must stay as reported.
        EXPECT_EQ(row.NlMtu, 1280u);
        EXPECT_EQ(row.SitePrefixLength, held.SitePrefixLength);
    }
// Each kept field gets its own expectation, named in the message.
#define TARVO_KEPT(field) EXPECT_EQ(row.field, held.field) << #field " changed"
    TARVO_KEPT(Family);
    TARVO_KEPT(InterfaceLuid.Value);
    TARVO_KEPT(InterfaceIndex);
    TARVO_KEPT(MaxReassemblySize);
    TARVO_KEPT(InterfaceIdentifier);
    TARVO_KEPT(MinRouterAdvertisementInterval);
    TARVO_KEPT(MaxRouterAdvertisementInterval);
    TARVO_KEPT(AdvertisingEnabled);
    TARVO_KEPT(ForwardingEnabled);
    TARVO_KEPT(WeakHostSend);
    TARVO_KEPT(WeakHostReceive);
    TARVO_KEPT(UseNeighborUnreachabilityDetection);
    TARVO_KEPT(AdvertiseDefaultRoute);
    TARVO_KEPT(BaseReachableTime);
    TARVO_KEPT(RetransmitTime);
    TARVO_KEPT(PathMtuDiscoveryTimeout);
    TARVO_KEPT(LinkLocalAddressBehavior);
    TARVO_KEPT(LinkLocalAddressTimeout);
    TARVO_KEPT(Connected);
    TARVO_KEPT(SupportsWakeUpPatterns);
    TARVO_KEPT(SupportsNeighborDiscovery);
    TARVO_KEPT(SupportsRouterDiscovery);
    TARVO_KEPT(ReachableTime);
    TARVO_KEPT(DisableDefaultRoutes);
#undef TARVO_KEPT
    for (ULONG i = 0; i < ScopeLevelCount; ++i) {
        EXPECT_EQ(row.ZoneIndices[i], held.ZoneIndices[i]) << "ZoneIndices[" << i << "] changed";
    }
    // The offload fields are bitfield structs, so they are compared as raw bytes.
    EXPECT_EQ(std::memcmp(&row.TransmitOffload, &held.TransmitOffload, sizeof row.TransmitOffload),
              0)
        << "TransmitOffload changed";
    EXPECT_EQ(std::memcmp(&row.ReceiveOffload, &held.ReceiveOffload, sizeof row.ReceiveOffload), 0)
        << "ReceiveOffload changed";
}

// An unknown LUID or a family other than IPv4 or IPv6 fails the test outright; otherwise the row
// is checked field by field, then recorded along with its MTU.
NETIO_STATUS NETIOAPI_API_ setIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    const std::string tag = familyTag(row->Family);
    ModelInterface* i = model->find(row->InterfaceLuid.Value);
    if (i == nullptr || (row->Family != AF_INET && row->Family != AF_INET6)) {
        ADD_FAILURE() << "SetIpInterfaceEntry" << tag << " " << luidText(row->InterfaceLuid);
        return ERROR_INVALID_PARAMETER;
    }
    MIB_IPINTERFACE_ROW& held = row->Family == AF_INET ? i->v4 : i->v6;
    {
        // The trace is scoped to the field checks, so only their failures carry the call name.
        SCOPED_TRACE("SetIpInterfaceEntry" + tag);
        expectInterfaceRow(*row, held);
    }
    model->writes.push_back("SetIpInterfaceEntry" + tag + " " + luidText(row->InterfaceLuid) +
                            " mtu=" + std::to_string(row->NlMtu));
    // A chosen failure leaves the held row as it was; only success replaces it with the caller's
    // row.
    if (DWORD e = model->answer("SetIpInterfaceEntry" + tag)) {
        return e;
    }
    held = *row;
    return NO_ERROR;
}

// --- unicast addresses ----------------------------------------------------------------

VOID NETIOAPI_API_ initializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
    // Marks origins as unchanged and the prefix length as illegal, so `expectAddressRow` can tell
    // which fields the stack set.
    std::memset(row, 0, sizeof *row);
    row->PrefixOrigin = IpPrefixOriginUnchanged;
    row->SuffixOrigin = IpSuffixOriginUnchanged;
    row->OnLinkPrefixLength = kIllegalOnLinkPrefixLength;
    row->ValidLifetime = kInfinite;
    row->PreferredLifetime = kInfinite;
    row->SkipAsSource = FALSE;
}

// The address, its prefix and DAD state as asked, the rest as the initialize call left it.
void expectAddressRow(const MIB_UNICASTIPADDRESS_ROW& row, const std::string& what) {
    // The stack may set only the address, the LUID, the prefix (0 to 32) and the preferred DAD
    // state; everything else must be as initialised, and the index must stay 0.
    expectPlainIpv4(row.Address, what + " Address");
    expectKnownInterface(row.InterfaceLuid, what);
    EXPECT_EQ(row.InterfaceIndex, 0u) << what;
    EXPECT_LE(row.OnLinkPrefixLength, 32) << what;
    EXPECT_EQ(row.DadState, IpDadStatePreferred) << what;
    EXPECT_EQ(row.PrefixOrigin, IpPrefixOriginUnchanged) << what;
    EXPECT_EQ(row.SuffixOrigin, IpSuffixOriginUnchanged) << what;
    EXPECT_EQ(row.ValidLifetime, kInfinite) << what;
    EXPECT_EQ(row.PreferredLifetime, kInfinite) << what;
    EXPECT_EQ(row.SkipAsSource, FALSE) << what;
    EXPECT_EQ(row.ScopeId.Value, 0u) << what;
    EXPECT_EQ(row.CreationTimeStamp.QuadPart, 0) << what;
}

// The write is recorded before the chosen answer; then an address held on any interface is refused
// as already existing, and an unknown interface as not found.
NETIO_STATUS NETIOAPI_API_ createUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
    expectAddressRow(*row, "CreateUnicastIpAddressEntry");
    model->writes.push_back("CreateUnicastIpAddressEntry " + luidText(row->InterfaceLuid) + " " +
                            ipText(row->Address) + "/" + std::to_string(row->OnLinkPrefixLength));
    if (DWORD e = model->answer("CreateUnicastIpAddressEntry")) {
        return e;
    }
    for (const auto& a : model->addresses) {
        if (sameIp(a.Address, row->Address)) {
            return ERROR_OBJECT_ALREADY_EXISTS;
        }
    }
    ModelInterface* i = model->find(row->InterfaceLuid.Value);
    if (i == nullptr) {
        return ERROR_NOT_FOUND;
    }
    MIB_UNICASTIPADDRESS_ROW stored = *row;
    // The stored row gets the interface's index, as the system would fill it in.
    stored.InterfaceIndex = i->index;
    model->addresses.push_back(stored);
    return NO_ERROR;
}

// The first address matching both LUID and IP is removed; the same IP on another interface is
// not-found.
NETIO_STATUS NETIOAPI_API_ deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
    expectAddressRow(*row, "DeleteUnicastIpAddressEntry");
    model->writes.push_back("DeleteUnicastIpAddressEntry " + luidText(row->InterfaceLuid) + " " +
                            ipText(row->Address));
    if (DWORD e = model->answer("DeleteUnicastIpAddressEntry")) {
        return e;
    }
    auto& list = model->addresses;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->InterfaceLuid.Value == row->InterfaceLuid.Value &&
            sameIp(it->Address, row->Address)) {
            list.erase(it);
            return NO_ERROR;
        }
    }
    return ERROR_NOT_FOUND;
}

// Returns a heap copy of every held address, in a zeroed buffer sized for the header plus one row
// per address; `freeMibTable` must release it.
NETIO_STATUS NETIOAPI_API_ getUnicastIpAddressTable(ADDRESS_FAMILY family,
                                                    PMIB_UNICASTIPADDRESS_TABLE* table) {
    EXPECT_EQ(family, AF_INET);
    if (DWORD e = model->answer("GetUnicastIpAddressTable")) {
        return e;
    }
    const auto& rows = model->addresses;
    auto* t = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                  sizeof(MIB_UNICASTIPADDRESS_TABLE) + rows.size() * sizeof rows[0]));
    t->NumEntries = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        t->Table[i] = rows[i];
    }
    *table = t;
    ++model->tablesOut;
    return NO_ERROR;
}

// --- routes -------------------------------------------------------------------------------

VOID NETIOAPI_API_ initializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
    // Sets the route booleans to TRUE and the metric, site prefix and protocol to illegal values,
    // so `expectRouteRow` can tell what the stack wrote.
    std::memset(row, 0, sizeof *row);
    row->ValidLifetime = kInfinite;
    row->PreferredLifetime = kInfinite;
    row->Loopback = TRUE;
    row->AutoconfigureAddress = TRUE;
    row->Publish = TRUE;
    row->Immortal = TRUE;
    row->SitePrefixLength = kIllegalSitePrefixLength;
    row->Metric = kIllegalMetric;
    row->Protocol = kIllegalProtocol;
}

// IPv4 destination and next hop (0.0.0.0 when on-link), no site prefix, metric 0, the rest as
// the initialize call left it.
void expectRouteRow(const MIB_IPFORWARD_ROW2& row, const std::string& what) {
    expectKnownInterface(row.InterfaceLuid, what);
    EXPECT_EQ(row.InterfaceIndex, 0u) << what;
    expectPlainIpv4(row.DestinationPrefix.Prefix, what + " DestinationPrefix");
    EXPECT_LE(row.DestinationPrefix.PrefixLength, 32) << what;
    expectPlainIpv4(row.NextHop, what + " NextHop");
    EXPECT_EQ(row.SitePrefixLength, 0) << what;
    EXPECT_EQ(row.Metric, 0u) << what;
    EXPECT_EQ(row.ValidLifetime, kInfinite) << what;
    EXPECT_EQ(row.PreferredLifetime, kInfinite) << what;
    EXPECT_EQ(row.Protocol, kIllegalProtocol) << what;
    EXPECT_EQ(row.Loopback, TRUE) << what;
    EXPECT_EQ(row.AutoconfigureAddress, TRUE) << what;
    EXPECT_EQ(row.Publish, TRUE) << what;
    EXPECT_EQ(row.Immortal, TRUE) << what;
    EXPECT_EQ(row.Age, 0u) << what;
    EXPECT_EQ(row.Origin, 0) << what;
}

std::string routeText(const char* call, const MIB_IPFORWARD_ROW2& row) {
    return std::string(call) + " " + luidText(row.InterfaceLuid) + " " +
           ipText(row.DestinationPrefix.Prefix) + "/" +
           std::to_string(row.DestinationPrefix.PrefixLength) + " via " + ipText(row.NextHop);
}

// Identity is LUID, prefix, length and next hop; the metric is not compared, so a route differing
// only in metric counts as the same.
bool sameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
           sameIp(a.DestinationPrefix.Prefix, b.DestinationPrefix.Prefix) &&
           a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength &&
           sameIp(a.NextHop, b.NextHop);
}

// A duplicate is refused as already existing, and an unknown interface as not found.
NETIO_STATUS NETIOAPI_API_ createIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
    expectRouteRow(*row, "CreateIpForwardEntry2");
    model->writes.push_back(routeText("CreateIpForwardEntry2", *row));
    if (DWORD e = model->answer("CreateIpForwardEntry2")) {
        return e;
    }
    for (const auto& r : model->routes) {
        if (sameRoute(r, *row)) {
            return ERROR_OBJECT_ALREADY_EXISTS;
        }
    }
    ModelInterface* i = model->find(row->InterfaceLuid.Value);
    if (i == nullptr) {
        return ERROR_NOT_FOUND;
    }
    MIB_IPFORWARD_ROW2 stored = *row;
    stored.InterfaceIndex = i->index;
    // The stored route gets a real protocol in place of the illegal one the stack left.
    stored.Protocol = RouteProtocolNetMgmt;
    model->routes.push_back(stored);
    return NO_ERROR;
}

// Only an exact match by `sameRoute` is removed; otherwise not-found.
NETIO_STATUS NETIOAPI_API_ deleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
    expectRouteRow(*row, "DeleteIpForwardEntry2");
    model->writes.push_back(routeText("DeleteIpForwardEntry2", *row));
    if (DWORD e = model->answer("DeleteIpForwardEntry2")) {
        return e;
    }
    auto& list = model->routes;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (sameRoute(*it, *row)) {
            list.erase(it);
            return NO_ERROR;
        }
    }
    return ERROR_NOT_FOUND;
}

// A heap copy of every held route, counted in `tablesOut` until freed.
NETIO_STATUS NETIOAPI_API_ getIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
    EXPECT_EQ(family, AF_INET);
    if (DWORD e = model->answer("GetIpForwardTable2")) {
        return e;
    }
    const auto& rows = model->routes;
    auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                  sizeof(MIB_IPFORWARD_TABLE2) + rows.size() * sizeof rows[0]));
    t->NumEntries = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        t->Table[i] = rows[i];
    }
    *table = t;
    ++model->tablesOut;
    return NO_ERROR;
}

// Releases a table from either table call and takes it off the outstanding count.
VOID NETIOAPI_API_ freeMibTable(PVOID table) {
    EXPECT_NE(table, nullptr);
    HeapFree(GetProcessHeap(), 0, table);
    --model->tablesOut;
}

// The longest prefix on that interface, then the lowest metric.
NETIO_STATUS NETIOAPI_API_ getBestRoute2(NET_LUID* luid, NET_IFINDEX index,
                                         const SOCKADDR_INET* source,
                                         const SOCKADDR_INET* destination, ULONG sortOptions,
                                         PMIB_IPFORWARD_ROW2 best, SOCKADDR_INET* bestSource) {
    // The stack must pass a LUID, no index, no source, no sort options and both output pointers.
    EXPECT_NE(luid, nullptr);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(sortOptions, 0u);
    EXPECT_NE(best, nullptr);
    EXPECT_NE(bestSource, nullptr);
    expectPlainIpv4(*destination, "GetBestRoute2 destination");
    if (DWORD e = model->answer("GetBestRoute2")) {
        return e;
    }
    const MIB_IPFORWARD_ROW2* found = nullptr;
    for (const auto& r : model->routes) {
        if (r.InterfaceLuid.Value != luid->Value || !covers(r.DestinationPrefix, *destination)) {
            continue;
        }
        if (found == nullptr ||
            r.DestinationPrefix.PrefixLength > found->DestinationPrefix.PrefixLength ||
            (r.DestinationPrefix.PrefixLength == found->DestinationPrefix.PrefixLength &&
             r.Metric < found->Metric)) {
            found = &r;
        }
    }
    if (found == nullptr) {
        // Not even a default route covers it on that interface.
        return ERROR_NETWORK_UNREACHABLE;
    }
    *best = *found;
    *bestSource = SOCKADDR_INET{};
    return NO_ERROR;
}

// --- interfaces -----------------------------------------------------------------------

size_t roundUp(size_t n) {
    // Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
    return (n + 7) & ~size_t{7};
}

// The adapter list laid out in the caller's buffer as the system does: the adapters, their
// address entries and socket addresses, then the texts, all pointing inside the buffer.
ULONG WINAPI getAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                  PIP_ADAPTER_ADDRESSES out, PULONG size) {
    // The stack must ask for IPv4 only, with anycast and multicast skipped.
    EXPECT_EQ(family, static_cast<ULONG>(AF_INET));
    EXPECT_EQ(flags, static_cast<ULONG>(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST));
    EXPECT_EQ(reserved, nullptr);
    if (DWORD e = model->answer("GetAdaptersAddresses")) {
        return e;
    }
    // The sum mirrors the layout below: per interface, the adapter, its description text and 8
    // bytes for the empty string; per address, the entry and its socket address.
    size_t needed = 0;
    for (const auto& i : model->interfaces) {
        needed += sizeof(IP_ADAPTER_ADDRESSES) + roundUp((i.description.size() + 1) * 2) + 8;
        for (const auto& a : model->addresses) {
            if (a.InterfaceLuid.Value == i.luid) {
                needed += sizeof(IP_ADAPTER_UNICAST_ADDRESS) + roundUp(sizeof(sockaddr_in));
            }
        }
    }
    // A null or short buffer gets the needed size and the overflow code, so the caller must call
    // again with a buffer of that size.
    if (out == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    auto* cursor = reinterpret_cast<uint8_t*>(out);
    // A bump allocator over the caller's buffer; each piece starts on an 8-byte boundary.
    const auto take = [&](size_t n) {
        uint8_t* p = cursor;
        cursor += roundUp(n);
        return p;
    };
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& i : model->interfaces) {
        auto* a = new (take(sizeof(IP_ADAPTER_ADDRESSES))) IP_ADAPTER_ADDRESSES{};
        a->Length = sizeof(IP_ADAPTER_ADDRESSES);
        a->IfIndex = i.index;
        a->Luid.Value = i.luid;
        a->IfType = i.type;
        a->OperStatus = i.oper;
        a->Mtu = i.mtu;
        // One empty string serves as both the DNS suffix and the friendly name.
        auto* empty = reinterpret_cast<wchar_t*>(take(8));
        *empty = L'\0';
        a->DnsSuffix = empty;
        a->FriendlyName = empty;
        auto* description =
            reinterpret_cast<wchar_t*>(take((i.description.size() + 1) * sizeof(wchar_t)));
        std::memcpy(description, i.description.c_str(),
                    (i.description.size() + 1) * sizeof(wchar_t));
        a->Description = description;
        IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
        for (const auto& row : model->addresses) {
            if (row.InterfaceLuid.Value != i.luid) {
                continue;
            }
            auto* u = new (take(sizeof(IP_ADAPTER_UNICAST_ADDRESS))) IP_ADAPTER_UNICAST_ADDRESS{};
            auto* sa = new (take(sizeof(sockaddr_in))) sockaddr_in{};
            *sa = row.Address.Ipv4;
            u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            u->Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa);
            u->Address.iSockaddrLength = sizeof(sockaddr_in);
            u->OnLinkPrefixLength = row.OnLinkPrefixLength;
            (last == nullptr ? a->FirstUnicastAddress : last->Next) = u;
            last = u;
        }
        // Chains adapters in model order; the last one's Next stays null from
        // value-initialisation.
        if (previous != nullptr) {
            previous->Next = a;
        }
        previous = a;
    }
    return NO_ERROR;
}

NETIO_STATUS NETIOAPI_API_ getIfEntry2(PMIB_IF_ROW2 row) {
    // The index must be 0 so the LUID selects the interface; an unknown LUID answers
    // file-not-found.
    EXPECT_EQ(row->InterfaceIndex, 0u) << "the LUID names the interface";
    if (DWORD e = model->answer("GetIfEntry2")) {
        return e;
    }
    ModelInterface* i = model->find(row->InterfaceLuid.Value);
    if (i == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    row->InterfaceIndex = i->index;
    row->Type = i->type;
    row->OperStatus = i->oper;
    row->Mtu = i->mtu;
    wcsncpy(row->Description, i->description.c_str(), IF_MAX_STRING_SIZE);
    // The alias is the description too, so both texts are the same.
    wcsncpy(row->Alias, i->description.c_str(), IF_MAX_STRING_SIZE);
    return NO_ERROR;
}

// Unknown LUIDs answer invalid-parameter; a known one gets the GUID built from it by
// `ModelInterface::guid`.
NETIO_STATUS NETIOAPI_API_ convertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
    if (DWORD e = model->answer("ConvertInterfaceLuidToGuid")) {
        return e;
    }
    ModelInterface* i = model->find(luid->Value);
    if (i == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *guid = i->guid();
    return NO_ERROR;
}

// Has no chosen-answer hook, so it never fails for a known LUID.
NETIO_STATUS NETIOAPI_API_ convertInterfaceLuidToIndex(const NET_LUID* luid, PNET_IFINDEX index) {
    ModelInterface* i = model->find(luid->Value);
    if (i == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *index = i->index;
    return NO_ERROR;
}

// --- DNS ----------------------------------------------------------------------------------

// Read by the documented offsets rather than through the stack's own declaration, so that a
// layout mistake there shows.
DWORD WINAPI setInterfaceDnsSettings(GUID interfaceGuid, const DnsInterfaceSettings* settings) {
    // The offsets assume 8-byte pointers: Version at 0, Flags at 8, the three strings at 16, 24
    // and 32, four ULONGs from 40, and the profile server at 56.
    const auto* bytes = reinterpret_cast<const uint8_t*>(settings);
    const auto u32 = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    };
    const auto ptr = [&](size_t offset) {
        const wchar_t* p;
        std::memcpy(&p, bytes + offset, sizeof p);
        return p;
    };
    uint64_t flags;
    std::memcpy(&flags, bytes + 8, sizeof flags);
    EXPECT_EQ(u32(0), 1u) << "Version";
    EXPECT_EQ(flags, 0x2u) << "Flags: name servers only";
    EXPECT_EQ(ptr(16), nullptr) << "Domain";
    EXPECT_EQ(ptr(32), nullptr) << "SearchList";
    // The four ULONG settings after the search list must all be 0.
    for (size_t offset = 40; offset < 56; offset += 4) {
        EXPECT_EQ(u32(offset), 0u) << "offset " << offset;
    }
    EXPECT_EQ(ptr(56), nullptr) << "ProfileNameServer";
    const wchar_t* servers = ptr(24);
    EXPECT_NE(servers, nullptr) << "NameServer";
    const std::wstring text = servers != nullptr ? servers : L"";

    // Maps the GUID back to an interface by rebuilding each interface's GUID.
    ModelInterface* target = nullptr;
    for (auto& i : model->interfaces) {
        if (IsEqualGUID(i.guid(), interfaceGuid)) {
            target = &i;
        }
    }
    EXPECT_NE(target, nullptr) << "SetInterfaceDnsSettings for an unknown interface GUID";
    // Recorded even for an unknown GUID, with luid=0; the text is narrowed one character at a
    // time, which holds for the ASCII addresses the tests use.
    model->writes.push_back(
        "SetInterfaceDnsSettings luid=" + std::to_string(target != nullptr ? target->luid : 0) +
        " \"" + std::string(text.begin(), text.end()) + "\"");
    if (DWORD e = model->answer("SetInterfaceDnsSettings")) {
        return e;
    }
    // Only a known interface's servers change, and only after a zero answer.
    if (target != nullptr) {
        target->dnsServers = text;
    }
    return NO_ERROR;
}

// The three change-notification entries stay null, so, by the rule in the call table's own
// comment, operations that need them answer 127.
IpHelperCalls modelCalls() {
    IpHelperCalls c;
    c.initializeIpInterfaceEntry = &initializeIpInterfaceEntry;
    c.getIpInterfaceEntry = &getIpInterfaceEntry;
    c.setIpInterfaceEntry = &setIpInterfaceEntry;
    c.initializeUnicastIpAddressEntry = &initializeUnicastIpAddressEntry;
    c.createUnicastIpAddressEntry = &createUnicastIpAddressEntry;
    c.deleteUnicastIpAddressEntry = &deleteUnicastIpAddressEntry;
    c.initializeIpForwardEntry = &initializeIpForwardEntry;
    c.createIpForwardEntry2 = &createIpForwardEntry2;
    c.deleteIpForwardEntry2 = &deleteIpForwardEntry2;
    c.convertInterfaceLuidToIndex = &convertInterfaceLuidToIndex;
    c.setInterfaceDnsSettings = &setInterfaceDnsSettings;
    c.getUnicastIpAddressTable = &getUnicastIpAddressTable;
    c.getIpForwardTable2 = &getIpForwardTable2;
    c.getBestRoute2 = &getBestRoute2;
    c.getAdaptersAddresses = &getAdaptersAddresses;
    c.getIfEntry2 = &getIfEntry2;
    c.convertInterfaceLuidToGuid = &convertInterfaceLuidToGuid;
    c.freeMibTable = &freeMibTable;
    return c;
}

}  // namespace
}  // namespace tarvo::tunnel
