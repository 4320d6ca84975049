/*
 * Runs NetCfg against the simulated IP stack and in-memory registry that Harness wires up. It
 * checks the rows, DNS texts and registry keys that apply, reapply, teardown and computeAutoMtu
 * leave behind, how many stack calls they make, and the log lines they write. Each case builds a
 * fresh Harness, so injected failures and sim state never leak between cases. stack.fail(op, err)
 * makes an operation fail; an optional third argument limits it to one LUID, and error 0 clears
 * the failure. Time moves only when NetCfg sleeps, so waits and route gaps come out in whole 50 ms
 * polls.
 */
#include "service/netcfg/net_cfg.h"

#include <gtest/gtest.h>

#include "service/netcfg/netcfg_test_support.h"

namespace tarvo::tunnel {
namespace {

using namespace netcfg_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetCfgApply, PutsAddressParametersRoutesAndDnsInPlace) {
    Harness h;
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));

    EXPECT_THAT(h.systemAddresses(kTunnel), ElementsAre("10.8.0.2/32"));
    EXPECT_THAT(h.systemRoutes(kTunnel),
                ElementsAre("10.8.0.1/32 via 0.0.0.0", "10.0.0.0/8 via 0.0.0.0",
                            "10.8.0.53/32 via 0.0.0.0"));
    const auto tunnel = h.stack.interface(kTunnel);
    // The tunnel gets a fixed metric of 5 on both families, with the automatic metric turned off.
    EXPECT_FALSE(tunnel.ipv4->useAutomaticMetric);
    EXPECT_EQ(tunnel.ipv4->metric, 5u);
    EXPECT_EQ(tunnel.ipv4->nlMtu, 1400u);
    EXPECT_EQ(tunnel.ipv4->routerDiscoveryBehavior, platform::kRouterDiscoveryDisabled);
    EXPECT_EQ(tunnel.ipv6->nlMtu, 1280u);  // whatever the IPv4 MTU is
    EXPECT_EQ(tunnel.ipv6->metric, 5u);
    EXPECT_THAT(h.stack.dnsTexts(), ElementsAre("10.8.0.53"));
    EXPECT_TRUE(h.cfg.dnsSet());
    EXPECT_TRUE(h.cfg.nrptInstalled());
    EXPECT_EQ(h.stack.calls(Op::getRouteTable), 0);  // a configured MTU computes nothing
    EXPECT_EQ(h.lines.back(), "netcfg: applied ip=10.8.0.2 routes=3 dns=1 mtu=1400");
}

TEST(NetCfgApply, RoutesAreDeduplicatedAsTextWithinOneCall) {
    Harness h;
    AdapterNetworkSettings s = basicSettings();
    s.serviceAddress = "10.8.0.1";
    s.routes = {{"10.0.0.0", 8}, {"10.8.0.1", 32}};
    s.dnsServers = {"10.8.0.1", "10.1.1.1", "10.1.1.1"};
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, s));
    // The server equal to the service address shares its /32; one inside 10/8 gets its own.
    EXPECT_THAT(h.systemRoutes(kTunnel),
                ElementsAre("10.8.0.1/32 via 0.0.0.0", "10.0.0.0/8 via 0.0.0.0",
                            "10.1.1.1/32 via 0.0.0.0"));
    // Three creates for three distinct texts: duplicates are dropped before reaching the stack,
    // and an existing route is never asked for twice.
    EXPECT_EQ(h.stack.calls(Op::createRoute), 3);
    EXPECT_EQ(h.cfg.routes().size(), 3u);
    // The DNS list is passed on unchanged, in order and with its duplicate, joined by commas.
    EXPECT_THAT(h.stack.dnsTexts(), ElementsAre("10.8.0.1,10.1.1.1,10.1.1.1"));
}

TEST(NetCfgApply, RoutesOffSetsDnsAndRuleOnly) {
    Harness h;
    AdapterNetworkSettings s = basicSettings();
    // With routes off, even the service and DNS /32s are skipped, while DNS and the NRPT rule are
    // still set.
    s.installRoutes = false;
    s.dnsServers = {"10.8.0.53", "10.8.0.54"};
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, s));
    EXPECT_THAT(h.systemRoutes(kTunnel), IsEmpty());
    EXPECT_TRUE(h.cfg.nrptInstalled());
    EXPECT_EQ(h.lines.back(), "netcfg: applied ip=10.8.0.2 routes=off dns=2 mtu=1400");
}

TEST(NetCfgApply, EmptyDnsListMakesNoDnsCallAndRemovesTheRule) {
    Harness h;
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    ASSERT_TRUE(h.registry.exists(kNrptRuleKey));
    AdapterNetworkSettings s = basicSettings();
    s.dnsServers.clear();
    ASSERT_TRUE(h.cfg.reapply(Luid{kTunnel}, s));
    // The count stays at the 1 from the first apply, so a reapply with no servers makes no DNS
    // call at all.
    EXPECT_EQ(h.stack.calls(Op::setInterfaceDnsServers), 1);
    EXPECT_FALSE(h.registry.exists(kNrptRuleKey));
    EXPECT_FALSE(h.cfg.nrptInstalled());
    // routes=2 here: the service /32 and 10/8, with no DNS /32 left to add.
    EXPECT_TRUE(h.logged("netcfg: applied ip=10.8.0.2 routes=2 dns=0 mtu=1400"));
}

TEST(NetCfgApply, ExistingRouteIsAcceptedRecordedAndRemovedByTeardown) {
    Harness h;
    // The route is already present before apply. It is still counted among the three owned rows,
    // so teardown deletes it too.
    h.stack.addRoute(kTunnel, "10.0.0.0", 8);
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    EXPECT_EQ(h.cfg.routes().size(), 3u);
    h.cfg.teardown();
    EXPECT_THAT(h.systemRoutes(kTunnel), IsEmpty());
}

TEST(NetCfgApply, StaleAddressCopies) {
    // On a disconnected interface the copy is deleted there and created on the adapter.
    {
        Harness h;
        // LUID 2 (ifIndex 9) is a down Ethernet interface already holding the tunnel's address.
        h.stack.addInterface(2, 9, platform::kIfTypeEthernet, platform::kIfOperStatusDown);
        h.stack.addAddress(2, "10.8.0.2", 24);
        ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_THAT(h.systemAddresses(2), IsEmpty());
        EXPECT_THAT(h.systemAddresses(kTunnel), ElementsAre("10.8.0.2/32"));
        EXPECT_TRUE(
            h.logged("netcfg: removed stale address from a disconnected interface, ifIndex=9"));
    }
    // An interface that cannot be read counts as disconnected; a failed delete is logged and
    // leaves the address taken, which apply accepts.
    {
        Harness h;
        h.stack.addInterface(2, 9);
        h.stack.addAddress(2, "10.8.0.2", 24);
        // Both failures are limited to LUID 2: its interface entry cannot be read (31) and the
        // delete of its address is refused (5).
        h.stack.fail(Op::getIfEntry, 31, 2);
        h.stack.fail(Op::deleteUnicastAddress, 5, 2);
        ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_TRUE(h.logged("netcfg: delete stale address err=5"));
        EXPECT_THAT(h.systemAddresses(2), ElementsAre("10.8.0.2/24"));
    }
    // On an interface that is up it is accepted without being moved.
    {
        Harness h;
        h.stack.addInterface(2, 9);
        h.stack.addAddress(2, "10.8.0.2", 24);
        ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_THAT(h.systemAddresses(2), ElementsAre("10.8.0.2/24"));
        EXPECT_THAT(h.systemAddresses(kTunnel), IsEmpty());
        // The copy on the live interface is recorded as the one owned address, though the tunnel
        // itself holds none.
        EXPECT_EQ(h.cfg.addresses().size(), 1u);
        EXPECT_EQ(h.countStartingWith("netcfg: removed stale address"), 0);
    }
}

// An MTU of zero or below asks for the computed value. 1420 is what the Ethernet route gives, as
// in the next test. Without a default route, apply falls back to kFallbackMtu and says so, and a
// positive MTU is used as given with no line.
TEST(NetCfgApply, AutomaticMtu) {
    struct Case {
        int32_t mtu;
        bool defaultRoute;
        uint32_t expected;
        const char* line;  // empty: no auto mtu line
    };
    for (const auto& c :
         {Case{0, true, 1420, "netcfg: auto mtu = 1420"},
          Case{-5, true, 1420, "netcfg: auto mtu = 1420"},
          Case{0, false, 1280, "netcfg: auto mtu = 1280 (no default route, fell back)"},
          Case{1400, true, 1400, ""}}) {
        Harness h;
        if (!c.defaultRoute) {
            h.stack.removeRoutes(kEthernet);
        }
        AdapterNetworkSettings s = basicSettings();
        s.mtu = c.mtu;
        ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, s));
        EXPECT_EQ(h.stack.interface(kTunnel).ipv4->nlMtu, c.expected) << c.mtu;
        // At most one auto-MTU line per apply, and none when the MTU is configured.
        EXPECT_EQ(h.countStartingWith("netcfg: auto mtu"), *c.line ? 1 : 0) << c.mtu;
        if (*c.line) {
            EXPECT_TRUE(h.logged(c.line)) << c.line;
        }
    }
}

TEST(NetCfgComputeAutoMtu, PicksTheCheapestUsableDefaultRoute) {
    struct Case {
        uint32_t linkMtu;
        uint32_t expected;
    };
    // The worked pairs show the rule: link MTU minus 80, never below 576. So 1500 gives 1420, 9000
    // gives 8920, and 600 or 80 both give 576.
    for (const auto& c : {Case{1500, 1420}, Case{600, 576}, Case{80, 576}, Case{9000, 8920}}) {
        Harness h;
        h.stack.updateInterface(kEthernet, [&](auto& i) { i.mtu = c.linkMtu; });
        EXPECT_EQ(h.cfg.computeAutoMtu(Luid{kTunnel}), c.expected) << c.linkMtu;
    }

    // Candidates here: the excluded tunnel, down LUID 4, MTU-0 LUID 5, and LUID 6 whose IPv4 entry
    // fails with 1168. The result stays Ethernet's 1420.
    Harness h;
    // Excluded, down, MTU 0 and unreadable interfaces never count.
    h.stack.addRoute(kTunnel, "0.0.0.0", 0, "0.0.0.0", 0);
    h.stack.addInterface(4, 14, platform::kIfTypeEthernet, platform::kIfOperStatusDown, 1000);
    h.stack.addRoute(4, "0.0.0.0", 0, "172.16.0.1", 0);
    h.stack.addInterface(5, 15, platform::kIfTypeEthernet, platform::kIfOperStatusUp, 0);
    h.stack.addRoute(5, "0.0.0.0", 0, "172.17.0.1", 0);
    h.stack.addInterface(6, 16, platform::kIfTypeEthernet, platform::kIfOperStatusUp, 1100);
    h.stack.addRoute(6, "0.0.0.0", 0, "172.18.0.1", 0);
    h.stack.fail(Op::getIpInterfaceV4, 1168, 6);
    EXPECT_EQ(h.cfg.computeAutoMtu(Luid{kTunnel}), 1420u);

    // Route + interface metric, summed without 32-bit wrap-around: 0xFFFFFFF0 + 0x20 must not
    // beat the Ethernet path's 25.
    h.stack.addInterface(7, 17, platform::kIfTypeEthernet, platform::kIfOperStatusUp, 1300);
    h.stack.updateInterface(7, [](auto& i) { i.ipv4->metric = 0x20; });
    // Added in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 = 16 and undercut 25, giving 1300 -
    // 80 = 1220.
    h.stack.addRoute(7, "0.0.0.0", 0, "172.19.0.1", 0xFFFFFFF0u);
    EXPECT_EQ(h.cfg.computeAutoMtu(Luid{kTunnel}), 1420u);
    // Equal keys: the earlier row wins.
    h.stack.addInterface(8, 18, platform::kIfTypeEthernet, platform::kIfOperStatusUp, 1200);
    // Had LUID 8 won, the result would be 1200 - 80 = 1120. 1420 shows the Ethernet row, listed
    // first, kept its place.
    h.stack.addRoute(8, "0.0.0.0", 0, "172.20.0.1", 25);
    EXPECT_EQ(h.cfg.computeAutoMtu(Luid{kTunnel}), 1420u);
    // An unreadable route table gives 0 here; only apply turns a missing result into the 1280
    // fallback.
    h.stack.fail(Op::getRouteTable, 31);
    EXPECT_EQ(h.cfg.computeAutoMtu(Luid{kTunnel}), 0u);
}

TEST(NetCfgApply, Ipv6FailuresAreNotFatal) {
    struct Case {
        Op op;
        const char* line;
    };
    // Each IPv6 read or write error is logged with "(non-fatal)", and apply still returns true.
    for (const auto& c :
         {Case{Op::getIpInterfaceV6, "netcfg: GetIpInterfaceEntry(v6) (non-fatal) err=1168"},
          Case{Op::setIpInterfaceV6, "netcfg: SetIpInterfaceEntry(v6) (non-fatal) err=87"}}) {
        Harness h;
        h.stack.fail(c.op, c.op == Op::getIpInterfaceV6 ? 1168 : 87);
        EXPECT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_TRUE(h.logged(c.line)) << c.line;
    }
    // An adapter without IPv6 at all.
    Harness h;
    // With no IPv6 entry at all, apply skips that family and still succeeds.
    h.stack.updateInterface(kTunnel, [](auto& i) { i.ipv6.reset(); });
    EXPECT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
}

TEST(NetCfgApply, FailuresReturnFalseWithTheirLine) {
    struct Case {
        const char* name;
        std::function<void(Harness&, AdapterNetworkSettings&)> arrange;
        const char* line;
    };
    const std::vector<Case> cases{
        {"wait error", [](Harness& h, auto&) { h.stack.fail(Op::getIpInterfaceV4, 31); },
         "netcfg: GetIpInterfaceEntry(wait) err=31"},
        {"bad address", [](Harness&, auto& s) { s.address = "10.8.0"; },
         "netcfg: bad client ip 10.8.0"},
        {"address refused", [](Harness& h, auto&) { h.stack.fail(Op::createUnicastAddress, 87); },
         "netcfg: CreateUnicastIpAddressEntry err=87"},
        {"v4 write refused", [](Harness& h, auto&) { h.stack.fail(Op::setIpInterfaceV4, 5); },
         "netcfg: SetIpInterfaceEntry(v4) err=5"},
        {"bad route",
         [](Harness&, auto& s) {
             s.routes = {{"10.0.0.x", 8}};
         },
         "netcfg: bad route network 10.0.0.x"},
        {"route refused", [](Harness& h, auto&) { h.stack.fail(Op::createRoute, 87); },
         "netcfg: CreateIpForwardEntry2 10.8.0.1/32 err=87"},
        {"route with host bits",
         [](Harness&, auto& s) {
             s.routes = {{"10.0.0.1", 8}};
         },
         "netcfg: CreateIpForwardEntry2 10.0.0.1/8 err=87"},
        {"no guid", [](Harness& h, auto&) { h.stack.fail(Op::luidToGuid, 1168); },
         "netcfg: ConvertInterfaceLuidToGuid err=1168"},
        {"dns refused", [](Harness& h, auto&) { h.stack.fail(Op::setInterfaceDnsServers, 127); },
         "netcfg: SetInterfaceDnsSettings err=127"},
    };
    for (const auto& c : cases) {
        Harness h;
        AdapterNetworkSettings s = basicSettings();
        c.arrange(h, s);
        EXPECT_FALSE(h.cfg.apply(Luid{kTunnel}, s)) << c.name;
        // The last captured line is printed on mismatch to show which step failed instead.
        EXPECT_TRUE(h.logged(c.line)) << c.name << ": " << (h.lines.empty() ? "" : h.lines.back());
    }
}

TEST(NetCfgApply, WaitsForTheInterface) {
    // It appears after a few polls of 50 ms.
    {
        Harness h;
        h.stack.removeInterface(kTunnel);
        h.onSleep = [&] {
            // The interface returns on the third sleep, so the wait reports 3 × 50 = 150 ms.
            if (h.sleeps == 3) {
                h.stack.addInterface(kTunnel, 7, platform::kIfTypePropVirtual);
            }
        };
        EXPECT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_TRUE(h.logged("netcfg: ip interface appeared after 150ms"));
    }
    // It never does: 15000 ms of 50 ms polls, then the failure.
    {
        Harness h;
        h.stack.removeInterface(kTunnel);
        EXPECT_FALSE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        // 15000 / 50 = 300 polls of kInterfacePollMs before giving up at kInterfaceWaitMs.
        EXPECT_EQ(h.sleeps, 300);
        EXPECT_EQ(h.lines.back(), "netcfg: ip interface did not appear within 15000ms");
    }
    // Present at once: no line about waiting.
    {
        Harness h;
        EXPECT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_EQ(h.countStartingWith("netcfg: ip interface"), 0);
    }
}

TEST(NetCfgReapply, ReplacesTunnelRowsKeepsBypassesAndLogsTheGap) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));

    AdapterNetworkSettings next = basicSettings();
    next.address = "10.9.0.2";
    next.routes = {{"172.16.0.0", 12}};
    // The adapter's IP interface is briefly gone: one 50 ms poll without routes.
    h.stack.fail(Op::getIpInterfaceV4, 1168);
    h.onSleep = [&] { h.stack.fail(Op::getIpInterfaceV4, 0); };
    h.nowMicros = 1'000'000;
    ASSERT_TRUE(h.cfg.reapply(Luid{kTunnel}, next));

    EXPECT_THAT(h.systemAddresses(kTunnel), ElementsAre("10.9.0.2/32"));
    EXPECT_THAT(h.systemRoutes(kTunnel),
                ElementsAre("10.8.0.1/32 via 0.0.0.0", "172.16.0.0/12 via 0.0.0.0",
                            "10.8.0.53/32 via 0.0.0.0"));
    // The bypass /32 via the Ethernet gateway survives the reapply untouched.
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.5/32 via 192.168.1.1"));
    EXPECT_EQ(h.cfg.routes().front().interfaceLuid.value, kEthernet);  // order kept
    EXPECT_EQ(h.lines.back(), "netcfg: reapply ok, route gap 50ms");
    EXPECT_TRUE(h.cfg.nrptInstalled());
}

TEST(NetCfgReapply, FailedApplyIsReportedAndFailedDeletesStayOwned) {
    Harness h;
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    // Each of the three tunnel route deletes fails with 5 and is logged. The bad address then
    // fails the apply before any sleep, so the gap is 0 ms.
    h.stack.fail(Op::deleteRoute, 5);
    AdapterNetworkSettings bad = basicSettings();
    bad.address = "nonsense";
    EXPECT_FALSE(h.cfg.reapply(Luid{kTunnel}, bad));
    EXPECT_EQ(h.count("netcfg: reapply DeleteIpForwardEntry2 err=5"), 3);
    EXPECT_EQ(h.lines.back(), "netcfg: reapply FAILED, route gap 0ms");
    // The routes that could not be deleted are still this object's to remove.
    h.stack.fail(Op::deleteRoute, 0);
    h.cfg.teardown();
    EXPECT_THAT(h.systemRoutes(kTunnel), IsEmpty());
}

TEST(NetCfgTeardown, RemovesEverythingOnceAndASecondCallDoesNothing) {
    Harness h;
    ASSERT_TRUE(h.cfg.addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    h.cfg.teardown();
    EXPECT_THAT(h.systemRoutes(kTunnel), IsEmpty());
    // The bypass is removed as well; only the two routes Harness created remain on Ethernet.
    EXPECT_THAT(h.systemRoutes(kEthernet),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1"));
    EXPECT_THAT(h.systemAddresses(kTunnel), IsEmpty());
    // The second entry is the clearing call teardown makes for the DNS servers it set.
    EXPECT_THAT(h.stack.dnsTexts(), ElementsAre("10.8.0.53", ""));
    EXPECT_FALSE(h.registry.exists(kNrptRuleKey));

    // A repeated teardown must add no deletes, no DNS call and no log line.
    const size_t lines = h.lines.size();
    const int deletes = h.stack.calls(Op::deleteRoute) + h.stack.calls(Op::deleteUnicastAddress);
    h.cfg.teardown();
    EXPECT_EQ(h.stack.calls(Op::deleteRoute) + h.stack.calls(Op::deleteUnicastAddress), deletes);
    EXPECT_EQ(h.stack.dnsTexts().size(), 2u);
    EXPECT_EQ(h.lines.size(), lines);
}

TEST(NetCfgTeardown, DeleteErrorsAreLoggedAndNeverStopTheWalk) {
    Harness h;
    ASSERT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    h.stack.fail(Op::deleteRoute, 5);
    // Error 1168 on an address delete leaves no line; error 5 on a route delete is logged for each
    // route.
    h.stack.fail(Op::deleteUnicastAddress, 1168);  // silent
    h.cfg.teardown();
    // One line per owned route: a failed delete never stops the walk over the rest.
    EXPECT_EQ(h.count("netcfg: DeleteIpForwardEntry2 err=5"), 3);
    EXPECT_EQ(h.countStartingWith("netcfg: DeleteUnicastIpAddressEntry"), 0);
    EXPECT_FALSE(h.cfg.dnsSet());
    EXPECT_FALSE(h.registry.exists(kNrptRuleKey));
}

TEST(NetCfgTeardown, DestructionTearsDown) {
    platform::sim::SimIpStack stack;
    platform::MemoryRegistry registry;
    stack.addInterface(kTunnel, 7);
    {
        // No Harness here, so no clock is passed and the default one is used; leaving the scope
        // runs the destructor.
        NetCfg cfg({}, stack, registry);
        ASSERT_TRUE(cfg.apply(Luid{kTunnel}, basicSettings()));
        EXPECT_EQ(stack.routes().size(), 3u);
    }
    // The destructor tore down the routes, the address and the NRPT rule, with no explicit
    // teardown call.
    EXPECT_TRUE(stack.routes().empty());
    EXPECT_TRUE(stack.addresses().empty());
    EXPECT_FALSE(registry.exists(kNrptRuleKey));
}

}  // namespace
}  // namespace tarvo::tunnel
