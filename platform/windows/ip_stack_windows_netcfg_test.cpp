// NetCfg over the real Windows IP stack, with the IP Helper entry points answered by a small
// recording model of the system. Wine exports none of the writing calls, so this is where the
// rows the stack hands the system get read: every row is checked field by field as it arrives,
// and chosen answers send NetCfg down each of its error paths on the Windows code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/ip_helper.h"
#include "platform/windows/ip_helper_model.h"
#include "service/logging/log_recorder.h"
#include "service/netcfg/net_cfg.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/registry.h"

namespace tarvo::tunnel {
namespace {

// NetCfg over the Windows stack over the model: the tunnel adapter (LUID 100, ifIndex 7),
// Ethernet (LUID 1, ifIndex 3, 192.168.1.10/24, default via 192.168.1.1 metric 25, interface
// metric 10, MTU 1500), Wi-Fi (LUID 2, ifIndex 4, 192.168.2.20/24, default via 192.168.2.1
// metric 35, interface metric 40, MTU 1400), loopback, and an adapter that is up with a default
// route but has no address. The clock moves only when NetCfg sleeps.
struct Harness {
    // The recording model that answers the harness's calls; tests read back from it the writes
    // issued, the addresses and routes per LUID, and the per-interface fields such as oper and
    // dnsServers.
    Model world;
    platform::MemoryRegistry registry;
    LogRecorder log;
    // Microseconds on the test clock; it starts at 0 and moves only through the sleep callback, so
    // every elapsed time NetCfg logs equals the sum of its own sleeps.
    uint64_t nowMicros = 0;
    // Declared before cfg, which is built over *stack; members are destroyed in reverse order, so
    // cfg would still go before the stack without the explicit reset.
    std::unique_ptr<platform::IpStack> stack;
    std::unique_ptr<NetCfg> cfg;

    // Defaults to the full model table; error cases pass a copy with some entries set to nullptr,
    // and those must be settled here because the stack is built from this table at the end of the
    // constructor.
    explicit Harness(const IpHelperCalls& calls = modelCalls()) {
        // Points the shared model pointer at this harness's world before the stack or NetCfg
        // exist; the destructor clears it only after cfg is gone, so nothing NetCfg does in
        // between finds it null.
        model = &world;
        // Interface metric 0 and MTU 65535 on the tunnel; bypass rows in these tests land on LUID
        // 1 or 2, never here.
        world.addInterface(kTunnel, 7, IF_TYPE_PROP_VIRTUAL, 0, L"Tarvo Tunnel").mtu = 65535;
        world.addInterface(kEthernet, 3, IF_TYPE_ETHERNET_CSMACD, 10, L"Ethernet");
        world.addInterface(kWifi, 4, IF_TYPE_IEEE80211, 40, L"Wi-Fi").mtu = 1400;
        // Each MTU differs, so the auto-MTU result shows which adapter was picked: Ethernet's 1500
        // gives 1420, while the unconfigured adapter's 9000 would give 8920.
        world.addInterface(kLoopback, 1, IF_TYPE_SOFTWARE_LOOPBACK, 75, L"Loopback").mtu =
            kInfinite;
        world.addInterface(kNoAddress, 11, IF_TYPE_ETHERNET_CSMACD, 500, L"Unconfigured").mtu =
            9000;
        world.addAddress(kEthernet, "192.168.1.10", 24);
        world.addAddress(kWifi, "192.168.2.20", 24);
        world.addAddress(kLoopback, "127.0.0.1", 8);
        world.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        world.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
        world.addRoute(kWifi, "192.168.2.0", 24, "0.0.0.0", 256);
        world.addRoute(kWifi, "0.0.0.0", 0, "192.168.2.1", 35);
        // Lower metrics than the real uplinks: chosen only if their type or missing address is
        // misread.
        world.addRoute(kLoopback, "0.0.0.0", 0, "0.0.0.0", 1);
        world.addRoute(kNoAddress, "0.0.0.0", 0, "10.99.0.1", 1);
        // The stack is made from calls, so an entry point cleared in the table before this line
        // stays cleared for every call the stack makes.
        stack = platform::win::createIpHelperStack(calls);
        // The sleeper widens ms to 64 bits before scaling, so a 15000 ms wait adds exactly
        // 15000000 µs to the clock.
        cfg = std::make_unique<NetCfg>(
            log.logger(), *stack, registry,
            NetCfgClock{[this] { return nowMicros; },
                        [this](uint32_t ms) { nowMicros += uint64_t{ms} * 1000; }});
    }
    ~Harness() {
        // Reset before model is cleared, since the rows NetCfg still holds are deleted through the
        // model.
        cfg.reset();  // its teardown still talks to the model
        model = nullptr;
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // A line counts as an error line when it contains " err="; tests compare this list exactly, so
    // any unexpected error line in an action fails them.
    std::vector<std::string> errorLines() {
        std::vector<std::string> out;
        for (const auto& l : log.lines()) {
            if (l.find(" err=") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
};

AdapterNetworkSettings basicSettings() {
    AdapterNetworkSettings s;
    s.address = "10.8.0.2";
    s.prefixLength = 32;
    s.serviceAddress = "10.8.0.1";
    s.routes = {{"10.0.0.0", 8}};
    s.dnsServers = {"10.8.0.53"};
    s.mtu = 1400;
    return s;
}

TEST(WindowsIpStackUnderNetCfg, ApplyReapplyAndTeardownHandTheSystemTheRowsAsked) {
    Harness h;
    AdapterNetworkSettings s;
    s.address = "10.8.0.2";
    s.prefixLength = 24;
    s.serviceAddress = "10.8.0.1";
    s.routes = {{"10.0.0.0", 8}, {"172.16.0.0", 12}};
    s.dnsServers = {"10.8.0.53", "10.0.0.53"};
    s.mtu = 1400;
    // Writes come as address, IPv4 then IPv6 interface MTU (IPv6 recorded as 1280 although 1400
    // was asked), then the service /32, the configured prefixes, a /32 per DNS server, and DNS
    // settings last.
    ASSERT_TRUE(h.cfg->apply(Luid{kTunnel}, s));
    EXPECT_THAT(h.world.writes,
                ElementsAre("CreateUnicastIpAddressEntry luid=100 10.8.0.2/24",
                            "SetIpInterfaceEntry(v4) luid=100 mtu=1400",
                            "SetIpInterfaceEntry(v6) luid=100 mtu=1280",
                            "CreateIpForwardEntry2 luid=100 10.8.0.1/32 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 10.0.0.0/8 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 172.16.0.0/12 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 10.8.0.53/32 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 10.0.0.53/32 via 0.0.0.0",
                            "SetInterfaceDnsSettings luid=100 \"10.8.0.53,10.0.0.53\""));
    // routes=5 counts the service /32, the two prefixes and the two DNS /32 rows.
    EXPECT_EQ(h.log.lines().back(), "netcfg: applied ip=10.8.0.2 routes=5 dns=2 mtu=1400");
    // The rows NetCfg keeps carry the interface index the system gave the adapter.
    ASSERT_EQ(h.cfg->addresses().size(), 1u);
    EXPECT_EQ(h.cfg->addresses()[0].interfaceIndex, 7u);
    for (const auto& r : h.cfg->routes()) {
        EXPECT_EQ(r.interfaceIndex, 7u);
    }

    // A bypass over Ethernet survives the reapply.
    ASSERT_TRUE(h.cfg->addBypassRoute("203.0.113.9", Luid{kTunnel}));
    h.world.writes.clear();
    s.address = "10.8.0.3";
    s.routes = {{"192.168.50.0", 24}};
    s.dnsServers = {"10.8.0.53"};
    // Reapply deletes the tunnel routes newest first and the address after them, then runs a full
    // apply of the new settings; the bypass row is not among the deletions.
    ASSERT_TRUE(h.cfg->reapply(Luid{kTunnel}, s));
    EXPECT_THAT(h.world.writes,
                ElementsAre("DeleteIpForwardEntry2 luid=100 10.0.0.53/32 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 10.8.0.53/32 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 172.16.0.0/12 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 10.0.0.0/8 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 10.8.0.1/32 via 0.0.0.0",
                            "DeleteUnicastIpAddressEntry luid=100 10.8.0.2",
                            "CreateUnicastIpAddressEntry luid=100 10.8.0.3/24",
                            "SetIpInterfaceEntry(v4) luid=100 mtu=1400",
                            "SetIpInterfaceEntry(v6) luid=100 mtu=1280",
                            "CreateIpForwardEntry2 luid=100 10.8.0.1/32 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 192.168.50.0/24 via 0.0.0.0",
                            "CreateIpForwardEntry2 luid=100 10.8.0.53/32 via 0.0.0.0",
                            "SetInterfaceDnsSettings luid=100 \"10.8.0.53\""));
    EXPECT_TRUE(h.log.logged("netcfg: applied ip=10.8.0.3 routes=4 dns=1 mtu=1400"));
    // The gap is 0ms because nothing in this reapply made NetCfg sleep.
    EXPECT_TRUE(h.log.logged("netcfg: reapply ok, route gap 0ms"));
    EXPECT_THAT(h.world.addressesOn(kTunnel), ElementsAre("10.8.0.3/24"));
    EXPECT_THAT(h.world.routesOn(kTunnel),
                ElementsAre("10.8.0.1/32 via 0.0.0.0", "192.168.50.0/24 via 0.0.0.0",
                            "10.8.0.53/32 via 0.0.0.0"));

    h.world.writes.clear();
    // Teardown deletes tunnel routes newest first, then the bypass on Ethernet, then the address,
    // and clears DNS by writing an empty server list.
    h.cfg->teardown();
    EXPECT_THAT(h.world.writes,
                ElementsAre("DeleteIpForwardEntry2 luid=100 10.8.0.53/32 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 192.168.50.0/24 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=100 10.8.0.1/32 via 0.0.0.0",
                            "DeleteIpForwardEntry2 luid=1 203.0.113.9/32 via 192.168.1.1",
                            "DeleteUnicastIpAddressEntry luid=100 10.8.0.3",
                            "SetInterfaceDnsSettings luid=100 \"\""));
    EXPECT_THAT(h.world.addressesOn(kTunnel), IsEmpty());
    EXPECT_THAT(h.world.routesOn(kTunnel), IsEmpty());
    // Ethernet is left with only its own two routes, so the bypass delete removed the system row
    // and not just NetCfg's record of it.
    EXPECT_THAT(h.world.routesOn(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1"));
    EXPECT_TRUE(h.world.find(kTunnel)->dnsServers.empty());
    EXPECT_THAT(h.errorLines(), IsEmpty());
    EXPECT_EQ(h.world.tablesOut, 0);

    h.world.writes.clear();
    // A second teardown writes nothing, so the first dropped every row it deleted from NetCfg's
    // lists.
    h.cfg->teardown();
    EXPECT_THAT(h.world.writes, IsEmpty());
}

TEST(WindowsIpStackUnderNetCfg, AutomaticMtuComesFromTheBestPhysicalDefaultRoute) {
    Harness h;
    AdapterNetworkSettings s = basicSettings();
    // An MTU of 0 asks NetCfg to derive one from the physical uplink.
    s.mtu = 0;
    ASSERT_TRUE(h.cfg->apply(Luid{kTunnel}, s));
    // Ethernet's 25 + 10 is the lowest sum of route and interface metric (read as 0, the
    // loopback's or the unconfigured adapter's route would win); its link MTU 1500 less 80.
    EXPECT_TRUE(h.log.logged("netcfg: auto mtu = 1420"));
    EXPECT_THAT(h.world.writes, ::testing::Contains("SetIpInterfaceEntry(v4) luid=100 mtu=1420"));
    EXPECT_EQ(h.world.tablesOut, 0);
}

TEST(WindowsIpStackUnderNetCfg, BypassFollowsThePhysicalPathAndStaysSingle) {
    Harness h;
    ASSERT_TRUE(h.cfg->addBypassRoute("203.0.113.9", Luid{kTunnel}));
    EXPECT_THAT(h.world.writes,
                ElementsAre("CreateIpForwardEntry2 luid=1 203.0.113.9/32 via 192.168.1.1"));
    EXPECT_TRUE(h.log.logged("netcfg: physical interface ifIndex=3 metric=25"));
    EXPECT_TRUE(h.log.logged("netcfg: bypass route added for 203.0.113.9 ifIndex=3"));

    // Ethernet goes down: the bypass moves to Wi-Fi and the Ethernet copy goes.
    h.world.find(kEthernet)->oper = IfOperStatusDown;
    h.world.writes.clear();
    ASSERT_TRUE(h.cfg->refreshBypassRoute("203.0.113.9", Luid{kTunnel}));
    // The Wi-Fi row is created before the Ethernet row is deleted, so the target is never left
    // without a bypass row between the two writes.
    EXPECT_THAT(h.world.writes,
                ElementsAre("CreateIpForwardEntry2 luid=2 203.0.113.9/32 via 192.168.2.1",
                            "DeleteIpForwardEntry2 luid=1 203.0.113.9/32 via 192.168.1.1"));
    EXPECT_EQ(h.log.count("netcfg: bypass route added for 203.0.113.9 ifIndex=4"), 1);
    ASSERT_EQ(h.cfg->routes().size(), 1u);
    EXPECT_EQ(h.cfg->routes()[0].interfaceLuid.value, kWifi);
    EXPECT_EQ(h.cfg->routes()[0].interfaceIndex, 4u);

    // Nothing moved: the system already has the route, and the list keeps one row for it.
    h.world.writes.clear();
    // Refresh issues the create even when the path is unchanged, yet NetCfg's list must still hold
    // a single row for the target.
    ASSERT_TRUE(h.cfg->refreshBypassRoute("203.0.113.9", Luid{kTunnel}));
    EXPECT_THAT(h.world.writes,
                ElementsAre("CreateIpForwardEntry2 luid=2 203.0.113.9/32 via 192.168.2.1"));
    EXPECT_EQ(h.cfg->routes().size(), 1u);
    EXPECT_THAT(h.world.routesOn(kWifi), ::testing::Contains("203.0.113.9/32 via 192.168.2.1"));
    EXPECT_THAT(h.world.routesOn(kEthernet),
                ::testing::Not(::testing::Contains("203.0.113.9/32 via 192.168.1.1")));
    EXPECT_THAT(h.errorLines(), IsEmpty());
}

// The address already held elsewhere: taken from an interface that is down, left on one that
// is up (and then accepted as it stands).
struct StaleCase {
    // Used both as the test name suffix and for printing.
    const char* name;
    // Oper status given to the interface already holding 10.8.0.2.
    IF_OPER_STATUS holderStatus;
    // The CreateUnicast/DeleteUnicast writes expected, in order.
    std::vector<std::string> addressWrites;
    // What must remain on the holder afterwards.
    std::vector<std::string> holderAddresses;
};

// Lets gtest print the case by its name rather than as raw bytes in failure messages.
void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsIpStackStaleAddress : public ::testing::TestWithParam<StaleCase> {};

TEST_P(WindowsIpStackStaleAddress, IsMovedOnlyFromADisconnectedInterface) {
    const StaleCase& c = GetParam();
    Harness h;
    // Added on top of the harness interfaces with ifIndex 12, the index the removal log line
    // names.
    h.world.addInterface(kDisconnected, 12, IF_TYPE_ETHERNET_CSMACD, 20, L"Old adapter").oper =
        c.holderStatus;
    h.world.addAddress(kDisconnected, "10.8.0.2", 32);
    ASSERT_TRUE(h.cfg->apply(Luid{kTunnel}, basicSettings()));
    std::vector<std::string> addressWrites;
    // Only address writes are kept; the route and interface writes of this apply are not what the
    // case checks.
    for (const auto& w : h.world.writes) {
        if (w.find("UnicastIpAddressEntry") != std::string::npos) {
            addressWrites.push_back(w);
        }
    }
    EXPECT_THAT(addressWrites, ElementsAreArray(c.addressWrites));
    EXPECT_THAT(h.world.addressesOn(kDisconnected), ElementsAreArray(c.holderAddresses));
    // The removal line is expected exactly when the holder is not up.
    EXPECT_EQ(
        h.log.logged("netcfg: removed stale address from a disconnected interface, ifIndex=12"),
        c.holderStatus != IfOperStatusUp);
    EXPECT_EQ(h.world.tablesOut, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, WindowsIpStackStaleAddress,
    ::testing::Values(StaleCase{"Down",
                                IfOperStatusDown,
                                {"CreateUnicastIpAddressEntry luid=100 10.8.0.2/32",
                                 "DeleteUnicastIpAddressEntry luid=6 10.8.0.2",
                                 "CreateUnicastIpAddressEntry luid=100 10.8.0.2/32"},
                                {}},
                      StaleCase{"Up",
                                IfOperStatusUp,
                                {"CreateUnicastIpAddressEntry luid=100 10.8.0.2/32"},
                                {"10.8.0.2/32"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Chosen answers (5010 exists, 1168 not found, 127 missing, other codes) and missing entry
// points, each sending NetCfg down one error path of the Windows stack.
enum class Action { apply, reapply, teardown, addBypass, refreshBypass };

// What a case changes: entry points taken away (before the stack is made), the world, and the
// answers to the calls its action makes.
struct Arrangement {
    // A copy of the full model table; missing() clears entries in this copy before the Harness is
    // built from it.
    IpHelperCalls calls = modelCalls();
    // Run on the harness's world after construction and before any setup action.
    std::function<void(Model&)> world;
    // Per call name, codes handed to successive calls in order; 0 lets a call through, so {0, 87}
    // fails only the second call.
    std::map<std::string, std::deque<DWORD>> next;
    // One code for every call of that name, for paths whose number of calls varies.
    std::map<std::string, DWORD> always;
};
using Arrange = std::function<void(Arrangement&)>;

// Captures by value, so the returned Arrange keeps its own copy of the name and codes.
Arrange answers(const std::string& call, const std::deque<DWORD>& codes) {
    return [=](Arrangement& a) { a.next[call] = codes; };
}

Arrange always(const std::string& call, DWORD code) {
    return [=](Arrangement& a) { a.always[call] = code; };
}

// Runs first then second; for the same call name the second wins, since map assignment overwrites.
Arrange both(const Arrange& first, const Arrange& second) {
    return [=](Arrangement& a) {
        first(a);
        second(a);
    };
}

template <class Fn>
Arrange missing(Fn IpHelperCalls::*entry) {
    return [=](Arrangement& a) { a.calls.*entry = nullptr; };
}

// The address already on a disconnected interface, so that creating it meets 5010 first.
Arrange staleCopy() {
    // Sets only the world, so it combines through both() with an answer on the delete call.
    return [](Arrangement& a) {
        a.world = [](Model& m) {
            m.addInterface(kDisconnected, 12, IF_TYPE_ETHERNET_CSMACD, 20, L"Old adapter").oper =
                IfOperStatusDown;
            m.addAddress(kDisconnected, "10.8.0.2", 32);
        };
    };
}

struct ErrorCase {
    ErrorCase(const char* name, Action action, Arrange arrange, bool result,
              std::vector<std::string> lines)
        : name(name),
          action(action),
          arrange(std::move(arrange)),
          result(result),
          lines(std::move(lines)) {}

    const char* name;
    Action action;
    Arrange arrange;
    // Expected return of the action; teardown returns nothing, so its cases expect true, the
    // body's starting value.
    bool result;
    // The lines with an error code, exactly and in order; every other line here is logged too.
    std::vector<std::string> lines;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsIpStackErrorPaths : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(WindowsIpStackErrorPaths, EndAsNetCfgPromises) {
    const ErrorCase& c = GetParam();
    Arrangement arrangement;
    // Arranged first because the call table must be final before Harness builds the stack.
    c.arrange(arrangement);
    Harness h(arrangement.calls);
    // The world change lands before any setup action, so the setup apply already meets it.
    if (arrangement.world) {
        arrangement.world(h.world);
    }
    const Luid tunnel{kTunnel};
    const std::string target = "203.0.113.9";
    // Reapply and teardown need rows applied first; answers are installed only afterwards, so this
    // apply gets the model's own answers.
    if (c.action == Action::reapply || c.action == Action::teardown) {
        ASSERT_TRUE(h.cfg->apply(tunnel, basicSettings()));
    }
    // Refresh needs an existing bypass on Ethernet, then Ethernet down so the refresh has to move
    // it.
    if (c.action == Action::refreshBypass) {
        ASSERT_TRUE(h.cfg->addBypassRoute(target, tunnel));
        h.world.find(kEthernet)->oper = IfOperStatusDown;
    }
    // Setup lines are dropped, so only the action's own lines are matched below.
    h.log.clear();
    h.world.next = arrangement.next;
    h.world.always = arrangement.always;

    bool result = true;
    switch (c.action) {
        case Action::apply:
            result = h.cfg->apply(tunnel, basicSettings());
            break;
        case Action::reapply:
            result = h.cfg->reapply(tunnel, basicSettings());
            break;
        case Action::teardown:
            h.cfg->teardown();
            break;
        case Action::addBypass:
            result = h.cfg->addBypassRoute(target, tunnel);
            break;
        case Action::refreshBypass:
            result = h.cfg->refreshBypassRoute(target, tunnel);
            break;
    }
    EXPECT_EQ(result, c.result);
    std::vector<std::string> errors;
    // Lines without an error code need only appear somewhere; the error lines must match the log's
    // error lines exactly and in order.
    for (const auto& line : c.lines) {
        if (line.find(" err=") != std::string::npos) {
            errors.push_back(line);
        } else {
            EXPECT_TRUE(h.log.logged(line)) << line;
        }
    }
    EXPECT_THAT(h.errorLines(), ElementsAreArray(errors));
    EXPECT_EQ(h.world.tablesOut, 0);
}

// Shared because tearing down basicSettings deletes three routes, each logging the same line.
const std::string kRouteDeleteRefused = "netcfg: DeleteIpForwardEntry2 err=5";
const std::string kRouteDeleteMissing = "netcfg: DeleteIpForwardEntry2 err=127";
const std::string kNoPhysical = "netcfg: no physical interface for bypass 203.0.113.9";

// Copied into the suite by ValuesIn; each name becomes a test name, so names must be unique and
// use only letters, digits and underscores.
const std::vector<ErrorCase> kErrorCases = {
    // Waiting for the IP interface.
    ErrorCase("InterfaceAppearsLate", Action::apply,
              answers("GetIpInterfaceEntry(v4)", {1168, 1168, 1168}), true,
              {"netcfg: ip interface appeared after 150ms"}),
    ErrorCase("InterfaceNeverAppears", Action::apply, always("GetIpInterfaceEntry(v4)", 1168),
              false, {"netcfg: ip interface did not appear within 15000ms"}),
    ErrorCase("InterfaceLookupRefused", Action::apply, answers("GetIpInterfaceEntry(v4)", {5}),
              false, {"netcfg: GetIpInterfaceEntry(wait) err=5"}),
    ErrorCase("InterfaceReadMissing", Action::apply, missing(&IpHelperCalls::getIpInterfaceEntry),
              false, {"netcfg: GetIpInterfaceEntry(wait) err=127"}),
    ErrorCase("InterfaceInitializeMissing", Action::apply,
              missing(&IpHelperCalls::initializeIpInterfaceEntry), false,
              {"netcfg: GetIpInterfaceEntry(wait) err=127"}),
    // The address.
    ErrorCase("AddressAlreadyExists", Action::apply, answers("CreateUnicastIpAddressEntry", {5010}),
              true, {}),
    ErrorCase("AddressRefused", Action::apply, answers("CreateUnicastIpAddressEntry", {87}), false,
              {"netcfg: CreateUnicastIpAddressEntry err=87"}),
    ErrorCase("AddressCreateMissing", Action::apply,
              missing(&IpHelperCalls::createUnicastIpAddressEntry), false,
              {"netcfg: CreateUnicastIpAddressEntry err=127"}),
    ErrorCase("AddressInitializeMissing", Action::apply,
              missing(&IpHelperCalls::initializeUnicastIpAddressEntry), false,
              {"netcfg: CreateUnicastIpAddressEntry err=127"}),
    ErrorCase("StaleCopyNotDeletable", Action::apply,
              both(staleCopy(), answers("DeleteUnicastIpAddressEntry", {5})), true,
              {"netcfg: delete stale address err=5"}),
    ErrorCase("StaleCopyAlreadyGone", Action::apply,
              both(staleCopy(), answers("DeleteUnicastIpAddressEntry", {1168})), true, {}),
    // Interface parameters.
    ErrorCase("Ipv4ParametersUnreadable", Action::apply,
              answers("GetIpInterfaceEntry(v4)", {0, 1168}), false,
              {"netcfg: GetIpInterfaceEntry(v4) err=1168"}),
    ErrorCase("Ipv4ParametersRefused", Action::apply, answers("SetIpInterfaceEntry(v4)", {87}),
              false, {"netcfg: SetIpInterfaceEntry(v4) err=87"}),
    ErrorCase("InterfaceWriteMissing", Action::apply, missing(&IpHelperCalls::setIpInterfaceEntry),
              false, {"netcfg: SetIpInterfaceEntry(v4) err=127"}),
    ErrorCase("NoIpv6", Action::apply, answers("GetIpInterfaceEntry(v6)", {1168}), true,
              {"netcfg: GetIpInterfaceEntry(v6) (non-fatal) err=1168"}),
    ErrorCase("Ipv6ParametersRefused", Action::apply, answers("SetIpInterfaceEntry(v6)", {5}), true,
              {"netcfg: SetIpInterfaceEntry(v6) (non-fatal) err=5"}),
    // Routes.
    ErrorCase("RouteAlreadyExists", Action::apply, answers("CreateIpForwardEntry2", {5010}), true,
              {}),
    ErrorCase("RouteRefused", Action::apply, answers("CreateIpForwardEntry2", {0, 87}), false,
              {"netcfg: CreateIpForwardEntry2 10.0.0.0/8 err=87"}),
    ErrorCase("RouteCreateMissing", Action::apply, missing(&IpHelperCalls::createIpForwardEntry2),
              false, {"netcfg: CreateIpForwardEntry2 10.8.0.1/32 err=127"}),
    ErrorCase("RouteInitializeMissing", Action::apply,
              missing(&IpHelperCalls::initializeIpForwardEntry), false,
              {"netcfg: CreateIpForwardEntry2 10.8.0.1/32 err=127"}),
    // DNS.
    ErrorCase("NoInterfaceGuid", Action::apply, answers("ConvertInterfaceLuidToGuid", {1168}),
              false, {"netcfg: ConvertInterfaceLuidToGuid err=1168"}),
    ErrorCase("DnsRefused", Action::apply, answers("SetInterfaceDnsSettings", {87}), false,
              {"netcfg: SetInterfaceDnsSettings err=87"}),
    ErrorCase("DnsCallMissing", Action::apply, missing(&IpHelperCalls::setInterfaceDnsSettings),
              false, {"netcfg: SetInterfaceDnsSettings err=127"}),
    // Reapply: removal errors are logged, the walk and the apply go on.
    ErrorCase("ReapplyRouteDeleteRefused", Action::reapply, answers("DeleteIpForwardEntry2", {5}),
              true,
              {"netcfg: reapply DeleteIpForwardEntry2 err=5", "netcfg: reapply ok, route gap 0ms"}),
    ErrorCase("ReapplyAddressDeleteRefused", Action::reapply,
              answers("DeleteUnicastIpAddressEntry", {5}), true,
              {"netcfg: reapply DeleteUnicastIpAddressEntry err=5"}),
    ErrorCase(
        "ReapplyRowsAlreadyGone", Action::reapply,
        both(always("DeleteIpForwardEntry2", 1168), always("DeleteUnicastIpAddressEntry", 1168)),
        true, {}),
    // Teardown.
    ErrorCase("TeardownRouteDeleteRefused", Action::teardown, always("DeleteIpForwardEntry2", 5),
              true, {kRouteDeleteRefused, kRouteDeleteRefused, kRouteDeleteRefused}),
    ErrorCase("TeardownRouteDeleteMissing", Action::teardown,
              missing(&IpHelperCalls::deleteIpForwardEntry2), true,
              {kRouteDeleteMissing, kRouteDeleteMissing, kRouteDeleteMissing}),
    ErrorCase("TeardownAddressDeleteRefused", Action::teardown,
              answers("DeleteUnicastIpAddressEntry", {5}), true,
              {"netcfg: DeleteUnicastIpAddressEntry err=5"}),
    ErrorCase(
        "TeardownRowsAlreadyGone", Action::teardown,
        both(always("DeleteIpForwardEntry2", 1168), always("DeleteUnicastIpAddressEntry", 1168)),
        true, {}),
    // Bypass add.
    ErrorCase("NoBestRouteAnywhere", Action::addBypass, always("GetBestRoute2", 1231), false,
              {kNoPhysical}),
    ErrorCase("AdapterListUnreadable", Action::addBypass, answers("GetAdaptersAddresses", {8}),
              false, {kNoPhysical}),
    // The probes from Ethernet and Wi-Fi pass; the route to the target gets Wine's answer.
    ErrorCase("BestRouteToTargetRefused", Action::addBypass, answers("GetBestRoute2", {0, 0, 50}),
              false, {"netcfg: GetBestRoute2 for bypass err=50"}),
    ErrorCase("BypassRouteRefused", Action::addBypass, answers("CreateIpForwardEntry2", {87}),
              false, {"netcfg: bypass CreateIpForwardEntry2 err=87"}),
    ErrorCase("BypassRouteExists", Action::addBypass, answers("CreateIpForwardEntry2", {5010}),
              true, {"netcfg: bypass route added for 203.0.113.9 ifIndex=3"}),
    ErrorCase("BypassRouteCreateMissing", Action::addBypass,
              missing(&IpHelperCalls::createIpForwardEntry2), false,
              {"netcfg: bypass CreateIpForwardEntry2 err=127"}),
    // Bypass refresh after Ethernet went down.
    ErrorCase("RefreshCannotAdd", Action::refreshBypass, always("GetBestRoute2", 1231), false,
              {"netcfg: keep existing bypass for 203.0.113.9"}),
    ErrorCase("StaleBypassNotDeletable", Action::refreshBypass,
              answers("DeleteIpForwardEntry2", {5}), true, {"netcfg: delete stale bypass err=5"}),
    ErrorCase("StaleBypassAlreadyGone", Action::refreshBypass,
              answers("DeleteIpForwardEntry2", {1168}), true, {}),
};

// Names each instance after its case rather than its index.
INSTANTIATE_TEST_SUITE_P(Answers, WindowsIpStackErrorPaths, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The system's own entry points: where it lacks the writing calls (Wine), NetCfg fails cleanly
// with 127 rather than the process ending on the call.
TEST(WindowsIpStackUnderNetCfg, SystemWithoutTheWritingCallsFailsWith127) {
    // Probes one entry point in the loaded iphlpapi.dll; where it exists the missing-call path
    // cannot be reached on this system, so the test is skipped.
    if (GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), "GetIpInterfaceEntry") != nullptr) {
        GTEST_SKIP() << "the system has the IP interface calls";
    }
    // Resolves entry points from the running system, not from the model.
    auto stack = platform::createNativeIpStack();
    platform::MemoryRegistry registry;
    LogRecorder log;
    NetCfg cfg(log.logger(), *stack, registry);
    // The wait for the IP interface is apply's first system call, so its missing entry point ends
    // apply with 127 as the only logged line.
    EXPECT_FALSE(cfg.apply(Luid{0xFFFFFFFFFFFFull}, basicSettings()));
    EXPECT_THAT(log.lines(), ElementsAre("netcfg: GetIpInterfaceEntry(wait) err=127"));
}

}  // namespace
}  // namespace tarvo::tunnel
