/*
 * Tests IPv4 text parsing and prefix matching, the simulated IP stack's route, address,
 * best-route, fault-injection and change-notification behaviour, and the in-memory registry. Each
 * test builds its own SimIpStack or MemoryRegistry and registers interfaces as LUID and index
 * pairs. It then checks the Windows-style error codes and the rows the calls return.
 */
#include "tarvo/platform/sim/sim_ip_stack.h"

#include <gtest/gtest.h>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/registry.h"

namespace tarvo::platform {
namespace {

using sim::SimIpStack;

// Uses EXPECT rather than ASSERT, so a bad literal marks the test failed but the caller still
// receives whatever out holds after the failed parse.
Ipv4 ip(const char* text) {
    Ipv4 out;
    EXPECT_TRUE(parseIpv4(text, out)) << text;
    return out;
}

TEST(Ipv4Text, ParsesDottedDecimalOnly) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The rejected cases cover an octet over 255, three or five parts, a trailing dot or space, a
    // leading zero, an empty part, a four-digit part, the empty string and letters, so only plain
    // dotted decimal passes.
    for (const auto& c : std::initializer_list<Case>{{"10.8.0.1", true},
                                                     {"0.0.0.0", true},
                                                     {"255.255.255.255", true},
                                                     {"256.1.1.1", false},
                                                     {"1.2.3", false},
                                                     {"1.2.3.4.", false},
                                                     {"1.2.3.4 ", false},
                                                     {"01.2.3.4", false},
                                                     {"1..3.4", false},
                                                     {"1.2.3.1234", false},
                                                     {"", false},
                                                     {"a.b.c.d", false}}) {
        Ipv4 out;
        EXPECT_EQ(parseIpv4(c.text, out), c.ok) << c.text;
        // Accepted text must round-trip through formatIpv4 unchanged, which holds only because no
        // accepted case has leading zeros or padding.
        if (c.ok) {
            EXPECT_EQ(formatIpv4(out), c.text);
        }
    }
    EXPECT_TRUE(ipv4InPrefix(ip("10.200.1.1"), ip("10.0.0.0"), 8));
    EXPECT_FALSE(ipv4InPrefix(ip("11.0.0.1"), ip("10.0.0.0"), 8));
    EXPECT_TRUE(ipv4InPrefix(ip("203.0.113.9"), ip("0.0.0.0"), 0));
    EXPECT_FALSE(ipv4InPrefix(ip("203.0.113.9"), ip("203.0.113.8"), 32));
}

TEST(SimIpStack, CreateAndDeleteKeepTheWindowsCodes) {
    SimIpStack s;
    s.addInterface(1, 11);
    s.addInterface(2, 12);

    RouteRow route;
    route.interfaceLuid = Luid{1};
    route.destination = ip("10.0.0.0");
    route.prefixLength = 8;
    // Creating a route fills in interfaceIndex from the LUID: LUID 1 was added with index 11, so
    // the row comes back with 11.
    EXPECT_EQ(s.createRoute(route), 0u);
    EXPECT_EQ(route.interfaceIndex, 11u);
    // The same destination, prefix and interface is a duplicate. The same route on LUID 2 is a
    // separate row and succeeds.
    EXPECT_EQ(s.createRoute(route), kErrorObjectAlreadyExists);
    RouteRow elsewhere = route;
    elsewhere.interfaceLuid = Luid{2};
    EXPECT_EQ(s.createRoute(elsewhere), 0u);
    EXPECT_EQ(s.deleteRoute(route), 0u);
    // A second delete of the same row reports not found. Creating on LUID 9, which was never
    // added, also reports not found.
    EXPECT_EQ(s.deleteRoute(route), kErrorNotFound);
    route.interfaceLuid = Luid{9};
    EXPECT_EQ(s.createRoute(route), kErrorNotFound);

    // An address is unique on the whole machine.
    UnicastAddressRow address;
    address.interfaceLuid = Luid{1};
    address.address = ip("10.8.0.2");
    EXPECT_EQ(s.createUnicastAddress(address), 0u);
    address.interfaceLuid = Luid{2};
    EXPECT_EQ(s.createUnicastAddress(address), kErrorObjectAlreadyExists);
    // Delete matches on the interface as well as the address, so naming LUID 2 misses the address
    // created on LUID 1.
    EXPECT_EQ(s.deleteUnicastAddress(address), kErrorNotFound);
}

TEST(SimIpStack, BestRouteIsLongestPrefixThenMetricSumWithoutWrap) {
    SimIpStack s;
    // The interface metric 0x20 is added to each route's metric when routes are ranked.
    s.addInterface(1, 11).ipv4->metric = 0x20;
    s.addRoute(1, "0.0.0.0", 0, "192.168.1.1", 5);
    s.addRoute(1, "10.0.0.0", 8, "192.168.1.2", 0xFFFFFFF0u);  // + 0x20 wraps in 32 bits
    s.addRoute(1, "10.0.0.0", 8, "192.168.1.3", 100);
    s.addRoute(1, "10.0.0.0", 8, "192.168.1.4", 100);
    s.addInterface(2, 12);
    s.addRoute(2, "10.1.0.0", 16, "172.16.0.1", 0);  // longer, but another interface

    RouteRow best;
    ASSERT_EQ(s.getBestRoute(Luid{1}, ip("10.1.2.3"), best), 0u);
    EXPECT_EQ(formatIpv4(best.nextHop), "192.168.1.3");
    ASSERT_EQ(s.getBestRoute(Luid{1}, ip("8.8.8.8"), best), 0u);
    EXPECT_EQ(formatIpv4(best.nextHop), "192.168.1.1");
    EXPECT_EQ(s.getBestRoute(Luid{2}, ip("8.8.8.8"), best), kErrorNetworkUnreachable);
    EXPECT_EQ(s.getBestRoute(Luid{7}, ip("8.8.8.8"), best), kErrorNotFound);
}

TEST(SimIpStack, FaultsApplyPerOperationAndInterface) {
    SimIpStack s;
    s.addInterface(1, 11);
    s.addInterface(2, 12);
    // The third argument limits the getIfEntry fault to LUID 2. The ipv6 fault has no interface
    // argument and still shows on LUID 1, while the ipv4 call on the same interface is unaffected.
    s.fail(SimIpStack::Op::getIfEntry, 31, 2);
    s.fail(SimIpStack::Op::getIpInterfaceV6, 1168);
    IfEntry entry;
    EXPECT_EQ(s.getIfEntry(Luid{1}, entry), 0u);
    EXPECT_EQ(s.getIfEntry(Luid{2}, entry), 31u);
    IpInterfaceEntry ipif;
    EXPECT_EQ(s.getIpInterface(AddressFamily::ipv4, Luid{1}, ipif), 0u);
    EXPECT_EQ(s.getIpInterface(AddressFamily::ipv6, Luid{1}, ipif), kErrorNotFound);
    // Setting error 0 for the same operation and interface clears the fault.
    s.fail(SimIpStack::Op::getIfEntry, 0, 2);
    EXPECT_EQ(s.getIfEntry(Luid{2}, entry), 0u);
    // The counter includes the failed call: three getIfEntry calls were made in all.
    EXPECT_EQ(s.calls(SimIpStack::Op::getIfEntry), 3);
}

TEST(SimIpStack, NotificationsStopWithTheRegistration) {
    SimIpStack s;
    s.addInterface(1, 11);
    int routeChanges = 0;
    int interfaceChanges = 0;
    std::unique_ptr<ChangeRegistration> routes;
    std::unique_ptr<ChangeRegistration> interfaces;
    ASSERT_EQ(s.notifyRouteChanges([&] { ++routeChanges; }, routes), 0u);
    ASSERT_EQ(s.notifyInterfaceChanges([&] { ++interfaceChanges; }, interfaces), 0u);

    // One route add and one interface update each raise exactly one notification of their own
    // kind.
    s.addRoute(1, "0.0.0.0", 0, "192.168.1.1");
    s.updateInterface(1, [](auto& i) { i.mtu = 1400; });
    EXPECT_EQ(routeChanges, 1);
    EXPECT_EQ(interfaceChanges, 1);
    // Destroying the registration unsubscribes, so the later route removal leaves the count at 1.
    routes.reset();
    s.removeRoutes(1);
    EXPECT_EQ(routeChanges, 1);
}

TEST(MemoryRegistry, KeysValuesAndTreeDeletion) {
    MemoryRegistry r;
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(r.createKey(u"A\\B\\Rule", true, key), 0u);
    ASSERT_EQ(key->setValue(u"ConfigOptions", kRegDword, {8, 0, 0, 0}), 0u);
    std::unique_ptr<RegistryKey> sub;
    ASSERT_EQ(r.createKey(u"A\\B\\Rule\\Sub", true, sub), 0u);
    // Path lookup ignores case, and the true flag passed at creation makes the key report
    // volatile.
    EXPECT_TRUE(r.isVolatile(u"a\\b\\rule"));
    EXPECT_EQ(r.values(u"A\\B\\Rule").at(u"ConfigOptions"),
              (MemoryRegistry::Value{kRegDword, {8, 0, 0, 0}}));

    // The injected failure applies to the value name Version and returns the given code, here 5.
    r.failSetValue(u"Version", 5);
    EXPECT_EQ(key->setValue(u"Version", kRegDword, {2, 0, 0, 0}), 5u);

    // deleteTree matches the path case-insensitively and removes subkeys too. A second delete
    // reports not found, and the values of the deleted key are empty.
    EXPECT_EQ(r.deleteTree(u"a\\B\\RULE"), 0u);
    EXPECT_FALSE(r.exists(u"A\\B\\Rule\\Sub"));
    EXPECT_EQ(r.deleteTree(u"A\\B\\Rule"), kErrorFileNotFound);
    EXPECT_TRUE(r.values(u"A\\B\\Rule").empty());
}

}  // namespace
}  // namespace tarvo::platform
