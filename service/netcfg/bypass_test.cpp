#include <gtest/gtest.h>

#include "service/netcfg/net_cfg.h"
#include "service/netcfg/netcfg_test_support.h"

namespace tarvo::tunnel {
namespace {

using namespace netcfg_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kWifi = 2;

// A second physical interface: Wi-Fi, ifIndex 5, 10.20.0.7/24, default route via 10.20.0.1.
void addWifi(Harness& h, uint32_t defaultMetric) {
    h.stack.addInterface(kWifi, 5, platform::kIfTypeIeee80211);
    h.stack.addAddress(kWifi, "10.20.0.7", 24);
    h.stack.addRoute(kWifi, "10.20.0.0", 24, "0.0.0.0", 256);
    h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.20.0.1", defaultMetric);
}

TEST(SelectPhysicalInterface, LowestRouteMetricThenListOrder) {
    struct Case {
        uint32_t wifiMetric;
        uint32_t index;
        const char* line;
    };
    // Ethernet's default route has metric 25.
    for (const auto& c : {Case{35, 3, "netcfg: physical interface ifIndex=3 metric=25"},
                          Case{10, 5, "netcfg: physical interface ifIndex=5 metric=10"},
                          Case{25, 3, "netcfg: physical interface ifIndex=3 metric=25"}}) {
        Harness h;
        addWifi(h, c.wifiMetric);
        Luid luid;
        uint32_t index = 0;
        ASSERT_TRUE(h.cfg.selectPhysicalInterface(Luid{kTunnel}, luid, index));
        EXPECT_EQ(index, c.index) << c.wifiMetric;
        EXPECT_EQ(h.lines.back(), c.line);
    }
}

TEST(SelectPhysicalInterface, NeverChoosesTunnelLoopbackVirtualDownOrAddresslessAdapters) {
    Harness h;
    h.stack.removeInterface(kEthernet);
    // Each would win on metric alone.
    struct Candidate {
        uint64_t luid;
        uint32_t type;
        uint32_t operStatus;
        bool address;
    };
    for (const auto& c : {Candidate{11, platform::kIfTypeSoftwareLoopback, 1, true},
                          Candidate{12, platform::kIfTypeTunnel, 1, true},
                          Candidate{13, platform::kIfTypePropVirtual, 1, true},
                          Candidate{14, platform::kIfTypeEthernet, 2, true},
                          Candidate{15, platform::kIfTypeEthernet, 1, false}}) {
        h.stack.addInterface(c.luid, static_cast<uint32_t>(c.luid), c.type, c.operStatus);
        if (c.address) {
            h.stack.addAddress(c.luid, "172.16.0." + std::to_string(c.luid));
        }
        h.stack.addRoute(c.luid, "0.0.0.0", 0, "172.16.0.1", 0);
    }
    // The tunnel itself, as an Ethernet-typed adapter with a default route.
    h.stack.updateInterface(kTunnel, [](auto& i) { i.type = platform::kIfTypeEthernet; });
    h.stack.addAddress(kTunnel, "10.8.0.2", 32);
    h.stack.addRoute(kTunnel, "0.0.0.0", 0, "0.0.0.0", 0);

    Luid luid;
    uint32_t index = 0;
    EXPECT_FALSE(h.cfg.selectPhysicalInterface(Luid{kTunnel}, luid, index));
    EXPECT_FALSE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(h.lines.back(), "netcfg: no physical interface for bypass 203.0.113.5");

    // A usable one is found among them.
    addWifi(h, 500);
    ASSERT_TRUE(h.cfg.selectPhysicalInterface(Luid{kTunnel}, luid, index));
    EXPECT_EQ(luid.value, kWifi);
}

TEST(BypassRoute, GoesOverThePhysicalInterfaceWithTheBestNextHop) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(h.cfg.addBypassRoute("192.168.1.77", Luid{kTunnel}));  // on-link
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.5/32 via 192.168.1.1", "192.168.1.77/32 via 0.0.0.0"));
    EXPECT_TRUE(h.logged("netcfg: bypass route added for 203.0.113.5 ifIndex=3"));
}

TEST(BypassRoute, Failures) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        const char* target;
        const char* line;
    };
    const std::vector<Case> cases{
        {"bad target", [](Harness&) {}, "203.0.113", "netcfg: bad bypass ip 203.0.113"},
        {"no best route from any adapter", [](Harness& h) { h.stack.fail(Op::getBestRoute, 1231); },
         "203.0.113.5", "netcfg: no physical interface for bypass 203.0.113.5"},
        {"create refused", [](Harness& h) { h.stack.fail(Op::createRoute, 5); }, "203.0.113.5",
         "netcfg: bypass CreateIpForwardEntry2 err=5"},
    };
    for (const auto& c : cases) {
        Harness h;
        c.arrange(h);
        EXPECT_FALSE(h.cfg.addBypassRoute(c.target, Luid{kTunnel})) << c.name;
        EXPECT_EQ(h.lines.back(), c.line) << c.name;
        EXPECT_TRUE(h.cfg.routes().empty()) << c.name;
    }
    // The probe route exists but not one to the target.
    Harness h;
    h.stack.removeRoutes(kEthernet);
    h.stack.addRoute(kEthernet, "1.0.0.0", 8, "192.168.1.1", 0);
    EXPECT_FALSE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(h.lines.back(), "netcfg: GetBestRoute2 for bypass err=1231");
}

// The bypass rows for `target` this NetCfg holds, as "network/prefix via nexthop".
std::vector<std::string> ownedBypasses(Harness& h, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : h.cfg.routes()) {
        if (r.prefixLength == 32 && platform::formatIpv4(r.destination) == target) {
            out.push_back(target + "/32 via " + platform::formatIpv4(r.nextHop));
        }
    }
    return out;
}

void deleteSystemRoute(Harness& h, const char* destination, uint8_t prefixLength,
                       const char* nextHop, uint32_t metric) {
    platform::RouteRow row;
    row.interfaceLuid = Luid{kEthernet};
    platform::parseIpv4(destination, row.destination);
    row.prefixLength = prefixLength;
    platform::parseIpv4(nextHop, row.nextHop);
    row.metric = metric;
    ASSERT_EQ(h.stack.deleteRoute(row), 0u) << destination;
}

TEST(BypassRoute, ExistingRouteIsAcceptedAndAnUnchangedRefreshKeepsOneRow) {
    Harness h;
    h.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_THAT(ownedBypasses(h, "203.0.113.5"), ElementsAre("203.0.113.5/32 via 192.168.1.1"));
    EXPECT_EQ(h.cfg.routes().size(), 1u);
    EXPECT_EQ(h.stack.calls(Op::deleteRoute), 0);
}

// The physical interface stays, its gateway changes: the bypass must follow the new gateway,
// whether the system kept the old host route or flushed it with the old subnet.
TEST(BypassRoute, RefreshFollowsANewGatewayOnTheSameInterface) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> change;
        const char* gateway;
    };
    const std::vector<Case> cases{
        {"default route replaced",
         [](Harness& h) {
             deleteSystemRoute(h, "0.0.0.0", 0, "192.168.1.1", 25);
             h.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.254", 25);
         },
         "192.168.1.254"},
        {"moved to another subnet, old host route flushed",
         [](Harness& h) {
             h.stack.removeRoutes(kEthernet);
             h.stack.addAddress(kEthernet, "192.168.7.10", 24);
             h.stack.addRoute(kEthernet, "192.168.7.0", 24, "0.0.0.0", 256);
             h.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.7.1", 25);
         },
         "192.168.7.1"},
        {"moved to another subnet, old host route kept",
         [](Harness& h) {
             deleteSystemRoute(h, "0.0.0.0", 0, "192.168.1.1", 25);
             deleteSystemRoute(h, "192.168.1.0", 24, "0.0.0.0", 256);
             h.stack.addAddress(kEthernet, "192.168.7.10", 24);
             h.stack.addRoute(kEthernet, "192.168.7.0", 24, "0.0.0.0", 256);
             h.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.7.1", 25);
         },
         "192.168.7.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
        c.change(h);
        const auto untouched = h.systemRoutes(kEthernet);

        ASSERT_TRUE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
        const std::string bypass = std::string("203.0.113.5/32 via ") + c.gateway;
        std::vector<std::string> expected;
        for (const auto& r : untouched) {
            if (r.rfind("203.0.113.5/32", 0) != 0) {
                expected.push_back(r);
            }
        }
        expected.push_back(bypass);
        EXPECT_EQ(h.systemRoutes(kEthernet), expected);
        EXPECT_THAT(ownedBypasses(h, "203.0.113.5"), ElementsAre(bypass));
        EXPECT_EQ(h.cfg.routes().size(), 4u);  // the tunnel's three stay
        EXPECT_EQ(h.countStartingWith("netcfg: bypass route added for 203.0.113.5"), 2);

        // A second refresh on the settled path changes nothing.
        const int deletes = h.stack.calls(Op::deleteRoute);
        ASSERT_TRUE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
        EXPECT_THAT(ownedBypasses(h, "203.0.113.5"), ElementsAre(bypass));
        EXPECT_EQ(h.stack.calls(Op::deleteRoute), deletes);

        h.cfg.teardown();
        expected.pop_back();
        EXPECT_EQ(h.systemRoutes(kEthernet), expected);
        EXPECT_EQ(h.countStartingWith("netcfg: delete"), 0);
        EXPECT_EQ(h.countStartingWith("netcfg: DeleteIpForwardEntry2"), 0);
    }
}

TEST(BypassRoute, RefreshMovesTheRouteWhenTheDefaultPathMoves) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));

    // The default route moves from Ethernet (metric 25) to Wi-Fi.
    addWifi(h, 10);
    h.lines.clear();
    ASSERT_TRUE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));

    EXPECT_THAT(h.systemRoutes(kWifi),
                ElementsAre("10.20.0.0/24 via 0.0.0.0", "0.0.0.0/0 via 10.20.0.1",
                            "203.0.113.5/32 via 10.20.0.1"));
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1"));
    EXPECT_EQ(h.count("netcfg: bypass route added for 203.0.113.5 ifIndex=5"), 1);
    int bypassRows = 0;
    for (const auto& r : h.cfg.routes()) {
        bypassRows += r.prefixLength == 32 && platform::formatIpv4(r.destination) == "203.0.113.5";
    }
    EXPECT_EQ(bypassRows, 1);
    EXPECT_EQ(h.cfg.routes().size(), 4u);  // the tunnel's three stay
}

// The interface choice probes the path to a public address; a bypass for that very address
// must not make its own interface look best.
TEST(BypassRoute, BypassForTheProbeAddressStillFollowsTheDefaultRoute) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("1.1.1.1", Luid{kTunnel}));
    addWifi(h, 10);
    ASSERT_TRUE(h.cfg.refreshBypassRoute("1.1.1.1", Luid{kTunnel}));
    EXPECT_TRUE(h.logged("netcfg: physical interface ifIndex=5 metric=10"));
    EXPECT_THAT(ownedBypasses(h, "1.1.1.1"), ElementsAre("1.1.1.1/32 via 10.20.0.1"));
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1"));
}

TEST(BypassRoute, RefreshKeepsTheOldRowWhenNothingReplacesIt) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    h.stack.updateInterface(kEthernet, [](auto& i) { i.operStatus = platform::kIfOperStatusDown; });
    EXPECT_FALSE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(h.lines.back(), "netcfg: keep existing bypass for 203.0.113.5");
    EXPECT_EQ(h.cfg.routes().size(), 1u);
    EXPECT_EQ(h.stack.calls(Op::deleteRoute), 0);

    EXPECT_FALSE(h.cfg.refreshBypassRoute("x", Luid{kTunnel}));
    EXPECT_EQ(h.lines.back(), "netcfg: bad bypass ip on refresh x");

    // The next hop behind our own row cannot be worked out without the route table.
    Harness g;
    ASSERT_TRUE(g.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    g.stack.fail(Op::getRouteTable, 31);
    g.lines.clear();
    EXPECT_FALSE(g.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_THAT(g.lines, ElementsAre("netcfg: physical interface ifIndex=3 metric=25",
                                     "netcfg: GetBestRoute2 for bypass err=31",
                                     "netcfg: keep existing bypass for 203.0.113.5"));
    EXPECT_THAT(ownedBypasses(g, "203.0.113.5"), ElementsAre("203.0.113.5/32 via 192.168.1.1"));
}

TEST(BypassRoute, StaleCopyThatCannotBeDeletedStaysOwned) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    addWifi(h, 10);
    h.stack.fail(Op::deleteRoute, 5);
    ASSERT_TRUE(h.cfg.refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(h.lines.back(), "netcfg: delete stale bypass err=5");
    h.stack.fail(Op::deleteRoute, 0);
    h.cfg.teardown();
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1"));
    EXPECT_THAT(h.systemRoutes(kWifi),
                ElementsAre("10.20.0.0/24 via 0.0.0.0", "0.0.0.0/0 via 10.20.0.1"));
}

TEST(CheckBypassTargets, WarnsAboutCapturedUnroutedAndForwardedTargets) {
    const std::string into =
        "netcfg: warning: 10.1.2.3 is routed INTO the tunnel (prefix /8) \u2014 self-loop for the "
        "endpoint, control-plane deadlock for the manager";
    Harness h;
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));  // routes 10.0.0.0/8 inside

    h.lines.clear();
    h.cfg.checkBypassTargets({"10.1.2.3", "203.0.113.5", "not-an-ip"}, Luid{kTunnel});
    EXPECT_EQ(h.lines, std::vector<std::string>{into});

    // With its bypass the /32 wins: silent, until that interface forwards.
    ASSERT_TRUE(h.cfg.addBypassRoute("10.1.2.3", Luid{kTunnel}));
    h.lines.clear();
    h.cfg.checkBypassTargets({"10.1.2.3"}, Luid{kTunnel});
    EXPECT_THAT(h.lines, IsEmpty());
    h.stack.updateInterface(kEthernet, [](auto& i) { i.ipv4->forwardingEnabled = true; });
    h.cfg.checkBypassTargets({"10.1.2.3"}, Luid{kTunnel});
    EXPECT_EQ(h.lines, std::vector<std::string>{
                           "netcfg: warning: the physical interface carrying 10.1.2.3 has "
                           "Forwarding/WeakHostSend enabled, which can cause routing loops"});

    // No route at all, not even a default one.
    Harness bare;
    bare.stack.removeRoutes(kEthernet);
    bare.cfg.checkBypassTargets({"203.0.113.5"}, Luid{kTunnel});
    EXPECT_EQ(bare.lines, std::vector<std::string>{
                              "netcfg: warning: no route at all for bypass target 203.0.113.5"});
}

TEST(CheckBypassTargets, EqualPrefixesCompareMetricSumsAndSkipUnusableInterfaces) {
    Harness h;
    // 10.0.0.0/8 on the tunnel (0 + 100) against the same prefix over Ethernet
    // (0x20 + 0xFFFFFFF0): in 32 bits the Ethernet sum would wrap to 16 and win.
    h.stack.addRoute(kTunnel, "10.0.0.0", 8);
    h.stack.updateInterface(kTunnel, [](auto& i) { i.ipv4->metric = 100; });
    h.stack.addRoute(kEthernet, "10.0.0.0", 8, "192.168.1.1", 0x20);
    h.stack.updateInterface(kEthernet, [](auto& i) { i.ipv4->metric = 0xFFFFFFF0u; });
    // A longer prefix over an interface that is down is ignored.
    h.stack.addInterface(9, 19, platform::kIfTypeEthernet, platform::kIfOperStatusDown);
    h.stack.addRoute(9, "10.1.0.0", 16, "172.16.0.1", 0);
    h.cfg.checkBypassTargets({"10.1.2.3"}, Luid{kTunnel});
    EXPECT_EQ(
        h.countStartingWith("netcfg: warning: 10.1.2.3 is routed INTO the tunnel (prefix /8)"), 1);

    // Without a logger nothing is even read.
    platform::MemoryRegistry registry;
    NetCfg silent({}, h.stack, registry);
    const int reads = h.stack.calls(Op::getRouteTable);
    silent.checkBypassTargets({"10.1.2.3"}, Luid{kTunnel});
    EXPECT_EQ(h.stack.calls(Op::getRouteTable), reads);
}

}  // namespace
}  // namespace tarvo::tunnel
