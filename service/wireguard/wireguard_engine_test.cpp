#include "service/wireguard/wireguard_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "service/wireguard/wireguard_standin_hooks.h"
#include "tarvo/platform/sim/sim_dynamic_library.h"
#include "tarvo/platform/sim/sim_firewall.h"
#include "tarvo/platform/sim/sim_ip_stack.h"
#include "tarvo/platform/sim/sim_service_manager.h"

namespace tarvo::tunnel {
namespace {

using Op = platform::sim::SimIpStack::Op;

constexpr uint64_t kTunnel = 100;
constexpr uint64_t kEthernet = 1;
const std::u16string kName = u"corvel_client";

// This is the fixed end of the full-proxy warning, which follows the covered address count. Tests
// compare whole log lines against it, so any change to the engine's wording has to be made here
// too.
const std::string kFullProxyTail =
    " addresses (>= half of IPv4) \xE2\x80\x94 this is full-proxy mode. Two documented "
    "assumptions break here: the legacy path would have installed blocking firewall rules "
    "(CONF-WIN-09), and IPv4-only tunneling now leaks every dual-stacked destination over "
    "physical IPv6";

WireGuardConfig baseConfig() {
    WireGuardConfig c;
    // The two keys use distinct non-zero byte patterns, so a read-back that returns a different
    // peer key, as in the flipPeerKey case, is caught.
    for (int i = 0; i < 32; ++i) {
        c.privateKey[i] = static_cast<uint8_t>(1 + i);
        c.peerPublicKey[i] = static_cast<uint8_t>(0x40 + i);
    }
    c.endpoint.family = kAfInet;
    // The port bytes are in network order: 0xCA6C is 51820, the UDP port the leak-protection test
    // expects for the endpoint.
    c.endpoint.port = {0xCA, 0x6C};
    c.endpoint.address = {203, 0, 113, 9};
    c.allowedIps = {{{10, 0, 0, 0}, 8}};
    c.clientAddress = {{10, 8, 0, 2}, 32};
    c.serviceVirtualIp = {10, 8, 0, 1};
    c.dnsServers = {{10, 8, 0, 53}};
    c.mtu = 1400;
    c.endpointBypassIp = {203, 0, 113, 9};
    c.managerIps = {{198, 51, 100, 20}, {198, 51, 100, 21}};
    return c;
}

// The engine over the stand-in driver (in-memory adapters, LUID 100), an in-memory IP stack
// with one Ethernet interface (LUID 1, default route via 192.168.1.1), an in-memory service
// manager and a hand-driven clock.
class WireGuardEngineTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(standin.loaded());
        standin.reset();
        // The adapter the engine creates gets LUID 100, which matches the virtual interface added
        // next, so NetCfg finds an interface to configure.
        standin.quirk("nextLuid", kTunnel);
        stack.addInterface(kTunnel, 7, platform::kIfTypePropVirtual, platform::kIfOperStatusUp,
                           65535);
        stack.addInterface(kEthernet, 3);
        stack.addAddress(kEthernet, "192.168.1.10", 24);
        stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
        // The log goes into lines, and tests match those lines whole. The clock reads nowMicros,
        // and each sleep only advances it by the requested milliseconds and counts the call, so a
        // five-second wait costs no real time. The journal is null and the firewall is the
        // simulated one.
        engine = std::make_unique<WireGuardEngine>(
            [this](const std::string& text) { lines.push_back(text); },
            WireGuardEnginePorts{platform::nativeDynamicLibraries(), services, stack, registry,
                                 NetCfgClock{[this] { return nowMicros; },
                                             [this](uint32_t ms) {
                                                 nowMicros += uint64_t{ms} * 1000;
                                                 ++sleeps;
                                                 // onSleep lets a test act at a chosen sleep, for
                                                 // example releasing a held adapter name on the
                                                 // fourth one.
                                                 if (onSleep) {
                                                     onSleep();
                                                 }
                                             }},
                                 nullptr, HandshakeLimits{}, &firewall});
    }
    void TearDown() override {
        engine.reset();
        standin.reset();
    }

    bool start(const WireGuardConfig& config, std::string& error) {
        return engine->start(config, kName, error);
    }
    bool logged(const std::string& text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Counts the log lines that begin with prefix; rfind from position 0 can only match at the
    // start.
    int countStartingWith(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Lists the routes on one interface as "a.b.c.d/len" text, the form the tests assert against.
    std::vector<std::string> routesOn(uint64_t luid) {
        std::vector<std::string> out;
        for (const auto& r : stack.routes()) {
            if (r.interfaceLuid.value == luid) {
                out.push_back(platform::formatIpv4(r.destination) + "/" +
                              std::to_string(r.prefixLength));
            }
        }
        return out;
    }
    bool hasRoute(uint64_t luid, const std::string& route) {
        const auto all = routesOn(luid);
        return std::find(all.begin(), all.end(), route) != all.end();
    }
    size_t addressesOn(uint64_t luid) {
        size_t n = 0;
        for (const auto& a : stack.addresses()) {
            n += a.interfaceLuid.value == luid ? 1 : 0;
        }
        return n;
    }

    wgtest::Standin standin;
    platform::sim::SimIpStack stack;
    platform::MemoryRegistry registry;
    platform::sim::SimServiceManager services;
    platform::sim::SimFirewall firewall;
    std::vector<std::string> lines;
    uint64_t nowMicros = 0;
    int sleeps = 0;
    std::function<void()> onSleep;
    std::unique_ptr<WireGuardEngine> engine;
};

TEST_F(WireGuardEngineTest, StartsConfiguresAndStopsWithoutLeavingAnything) {
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(engine->hasAdapter());
    EXPECT_TRUE(engine->isAdapterUp());
    EXPECT_EQ(standin.adapterCount(), 1);
    EXPECT_TRUE(logged("wgengine: adapter created, driver 1.0"));
    EXPECT_EQ(lines.back(), "wgengine: started, ifLuid=100");
    EXPECT_EQ(addressesOn(kTunnel), 1u);
    EXPECT_TRUE(hasRoute(kTunnel, "10.0.0.0/8"));
    // Neither the endpoint nor a manager lies in 10.0.0.0/8.
    EXPECT_EQ(countStartingWith("wgengine: installed "), 0);
    EXPECT_EQ(countStartingWith("wgengine: warning: AllowedIPs"), 0);

    // A second start while an adapter is held is refused with its own error and leaves the
    // existing adapter in place.
    ASSERT_TRUE(engine->start(baseConfig(), kName, error) == false);
    EXPECT_EQ(error, "adapter already exists");

    engine->stop();
    EXPECT_EQ(lines.back(), "wgengine: stopped");
    EXPECT_FALSE(engine->hasAdapter());
    EXPECT_FALSE(engine->isAdapterUp());
    EXPECT_EQ(standin.adapterCount(), 0);
    EXPECT_EQ(addressesOn(kTunnel), 0u);
    EXPECT_TRUE(routesOn(kTunnel).empty());

    // A second stop has nothing to undo, so it adds no log line.
    const size_t before = lines.size();
    engine->stop();
    EXPECT_EQ(lines.size(), before);
}

TEST_F(WireGuardEngineTest, EveryStartFailureNamesItsCauseAndLeavesNoAdapter) {
    struct Case {
        const char* name;
        std::function<void(WireGuardEngineTest&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"create", [](auto& t) { t.standin.fail("WireGuardCreateAdapter", 5); },
         "CreateAdapter failed, err=5"},
        {"set", [](auto& t) { t.standin.fail("WireGuardSetConfiguration", 87); },
         "SetConfiguration failed, err=87"},
        {"size query", [](auto& t) { t.standin.fail("WireGuardGetConfiguration", 6); },
         "GetConfiguration size query failed, err=6"},
        {"read-back", [](auto& t) { t.standin.fail("WireGuardGetConfiguration", 31, 1); },
         "GetConfiguration failed, err=31"},
        {"small size", [](auto& t) { t.standin.quirk("reportedSize", 100); },
         "GetConfiguration returned an impossibly small size"},
        {"two peers", [](auto& t) { t.standin.quirk("ghostPeers", 1); },
         "driver reports 2 peers, expected 1"},
        {"other key", [](auto& t) { t.standin.quirk("flipPeerKey", 1); },
         "driver peer public key mismatch"},
        {"state", [](auto& t) { t.standin.fail("WireGuardSetAdapterState", 31); },
         "SetAdapterState(UP) failed, err=31"},
        {"network", [](auto& t) { t.stack.fail(Op::createUnicastAddress, 87); },
         "networkApplyFailed"},
        {"down, then not up again",
         [](auto& t) {
             // The adapter drops back to DOWN after being set UP, and the second SetAdapterState
             // call, the one meant to bring it back up, is the one that fails.
             t.standin.quirk("fallBackDown", 1);
             t.standin.fail("WireGuardSetAdapterState", 31, 1);
         },
         "reinitializeAfterDownFailed"},
        {"down, then refused",
         [](auto& t) {
             // Here the SetConfiguration sent during reinitialization is refused, and its code
             // reaches the error unchanged.
             t.standin.quirk("fallBackDown", 1);
             t.standin.fail("WireGuardSetConfiguration", 1117, 1);
         },
         "SetConfiguration failed, err=1117"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin.reset();
        standin.quirk("nextLuid", kTunnel);
        stack.fail(Op::createUnicastAddress, 0);
        c.arrange(*this);
        std::string error;
        EXPECT_FALSE(start(baseConfig(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(engine->hasAdapter());
        EXPECT_EQ(standin.adapterCount(), 0);
        EXPECT_EQ(addressesOn(kTunnel), 0u);
        EXPECT_TRUE(routesOn(kTunnel).empty());
        // A failed start leaves nothing for stop to do or say.
        const size_t before = lines.size();
        engine->stop();
        EXPECT_EQ(lines.size(), before);
    }
}

// A failed SetAdapterLogging does not fail the start. It is logged with its code and tried only
// once.
TEST_F(WireGuardEngineTest, DriverLogThatCannotBeSwitchedOnIsOnlyLogged) {
    standin.fail("WireGuardSetAdapterLogging", 50);
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    EXPECT_TRUE(logged("wgengine: SetAdapterLogging failed err=50"));
    EXPECT_EQ(standin.calls("WireGuardSetAdapterLogging"), 1);
}

// An empty library set makes loading the driver DLL fail, and the engine reports this as
// wireguardApiMissing. The failure is not remembered: the second start tries the load again, which
// gives two recorded loads.
TEST_F(WireGuardEngineTest, MissingLibraryAnswersApiMissingAndTriesAgainNextTime) {
    platform::sim::SimDynamicLibraries empty;
    // Only the four required ports are passed here. The clock defaults to the steady one, and the
    // journal and firewall stay null.
    WireGuardEngine bare([this](const std::string& text) { lines.push_back(text); },
                         WireGuardEnginePorts{empty, services, stack, registry});
    std::string error;
    EXPECT_FALSE(bare.start(baseConfig(), kName, error));
    EXPECT_EQ(error, "wireguardApiMissing");
    EXPECT_EQ(lines.back(), "wgapi: LoadLibraryExW(wireguard.dll) err=126");
    EXPECT_FALSE(bare.start(baseConfig(), kName, error));
    EXPECT_EQ(empty.loads().size(), 2u);
}

// With fallBackDown the adapter reports DOWN after being set UP. The engine reinitializes it once,
// which shows up as a second SetConfiguration call.
TEST_F(WireGuardEngineTest, AdapterThatFallsBackDownIsReinitializedOnce) {
    standin.quirk("fallBackDown", 1);
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    EXPECT_TRUE(logged("wgengine: adapter fell back to DOWN, reinitializing"));
    EXPECT_TRUE(engine->isAdapterUp());
    EXPECT_EQ(standin.calls("WireGuardSetConfiguration"), 2);
}

TEST_F(WireGuardEngineTest, NameHeldByALingeringAdapterIsClearedThroughTheServiceManager) {
    ASSERT_EQ(standin.holdName(kName.c_str()), 0u);
    // A running service holds the adapter's name, and it stops after one poll once it is told to.
    services.services["corvel_client"].state = platform::kServiceRunning;
    services.services["corvel_client"].pollsUntilStopped = 1;
    // The lingering adapter goes a little after its service stopped.
    onSleep = [this] {
        // The name is released on the fourth sleep, after the service has stopped, so creation
        // only succeeds if the engine keeps waiting for the name.
        if (sleeps == 4) {
            standin.releaseName(kName.c_str());
        }
    };
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    EXPECT_TRUE(logged("wgengine: adapter name is taken, stopping the legacy service"));
    EXPECT_TRUE(logged("wgengine: adapter created after clearing the conflict"));
    EXPECT_EQ(services.stopControlsSent, 1);
    EXPECT_EQ(services.services["corvel_client"].state, platform::kServiceStopped);
}

// Nothing releases the name here. The engine still waits out its wait on the hand-driven clock,
// then reports the code from its first CreateAdapter attempt.
TEST_F(WireGuardEngineTest, NameThatStaysTakenFailsWithTheFirstAttemptsCode) {
    ASSERT_EQ(standin.holdName(kName.c_str()), 0u);
    std::string error;
    EXPECT_FALSE(start(baseConfig(), error));
    EXPECT_EQ(error, "CreateAdapter failed, err=183");
    EXPECT_TRUE(logged("wgengine: adapter name still taken after stopping service"));
    // No such service: the wait alone, about five seconds.
    EXPECT_GE(nowMicros, 5000000u);
    EXPECT_LT(nowMicros, 5250000u + 1);
    EXPECT_EQ(standin.adapterCount(), 1);  // only the one that holds the name

    // The service manager cannot even be opened: logged, and the wait still happens.
    services.connectError = 5;
    // The log is cleared so the check below can only match lines from this start.
    lines.clear();
    EXPECT_FALSE(start(baseConfig(), error));
    EXPECT_TRUE(logged("wgengine: OpenSCManager failed err=5"));
}

TEST_F(WireGuardEngineTest, CapturedEndpointAndManagersGetBypassRoutesAndFullProxyIsWarned) {
    WireGuardConfig config = baseConfig();
    config.allowedIps = {{{0, 0, 0, 0}, 0}};
    std::string error;
    ASSERT_TRUE(start(config, error)) << error;
    EXPECT_TRUE(
        logged("wgengine: installed 3 bypass route(s) because AllowedIPs would capture "
               "them"));
    for (const char* target : {"203.0.113.9/32", "198.51.100.20/32", "198.51.100.21/32"}) {
        EXPECT_TRUE(hasRoute(kEthernet, target)) << target;
    }
    EXPECT_TRUE(logged("wgengine: warning: AllowedIPs covers 4294967296" + kFullProxyTail));
}

TEST_F(WireGuardEngineTest, AFullTunnelIsLeakProtectedThroughItsUpdatesUntilStop) {
    WireGuardConfig config = baseConfig();
    std::string error;
    ASSERT_TRUE(start(config, error)) << error;
    EXPECT_FALSE(firewall.installed()) << "a split tunnel changes nothing";

    // 0/1 plus 128/1 cover all of IPv4 without using a /0, and this still counts as a full tunnel.
    // The expected rules hold the tunnel LUID, the endpoint as UDP 51820, both managers as bypass
    // targets, and the DNS server.
    config.allowedIps = {{{0, 0, 0, 0}, 1}, {{128, 0, 0, 0}, 1}};
    ASSERT_TRUE(engine->updateNetworkInPlace(config, error)) << error;
    platform::LeakRules expected;
    expected.tunnel = platform::Luid{kTunnel};
    platform::FirewallEndpoint endpoint;
    ASSERT_TRUE(platform::parseIpAddress("203.0.113.9", endpoint.address));
    endpoint.protocol = platform::IpProtocol::udp;
    endpoint.port = 51820;
    expected.endpoints = {endpoint};
    platform::IpAddress a;
    for (const char* manager : {"198.51.100.20", "198.51.100.21"}) {
        ASSERT_TRUE(platform::parseIpAddress(manager, a));
        expected.bypassTargets.push_back(a);
    }
    ASSERT_TRUE(platform::parseIpAddress("10.8.0.53", a));
    expected.dnsServers = {a};
    EXPECT_EQ(firewall.installed(), expected);
    EXPECT_TRUE(engine->leakProtectionOn());
    // The full-proxy warning stays, and our line comes with it.
    EXPECT_TRUE(logged("wgengine: warning: AllowedIPs covers 4294967296" + kFullProxyTail));
    EXPECT_EQ(countStartingWith("netcfg: leak protection on: blocking rules in place"), 1);

    // A driver update that moves the endpoint moves its exception.
    config.endpoint.port = {0x01, 0xBB};
    ASSERT_TRUE(engine->updateDriverInPlace(config, error)) << error;
    // 0x01BB in network order is 443, and the driver-only update alone re-syncs the endpoint
    // exception.
    expected.endpoints[0].port = 443;
    EXPECT_EQ(firewall.installed(), expected);

    // Routes off: nothing goes into the tunnel, so nothing is blocked beside it.
    config.tableOff = true;
    ASSERT_TRUE(engine->updateNetworkInPlace(config, error)) << error;
    EXPECT_FALSE(firewall.installed());
    EXPECT_FALSE(engine->leakProtectionOn());
    config.tableOff = false;
    // With routes back on, the rules return, and stop removes them again.
    ASSERT_TRUE(engine->updateNetworkInPlace(config, error)) << error;
    EXPECT_TRUE(firewall.installed());
    engine->stop();
    EXPECT_FALSE(firewall.installed());
    EXPECT_FALSE(engine->leakProtectionOn());
}

TEST_F(WireGuardEngineTest, RulesThatCannotGoInFailTheStartAndLeaveNoAdapter) {
    WireGuardConfig config = baseConfig();
    config.allowedIps = {{{0, 0, 0, 0}, 0}};
    // The firewall refuses the rules, so the whole full-tunnel start fails with
    // leakProtectionFailed.
    firewall.failInstall(31);
    std::string error;
    EXPECT_FALSE(start(config, error));
    EXPECT_EQ(error, "leakProtectionFailed");
    EXPECT_FALSE(engine->hasAdapter());
    // Only SetUp's two Ethernet routes may remain, so the three bypass routes must be gone after
    // the failed start.
    EXPECT_TRUE(routesOn(kEthernet).size() == 2u) << "bypass routes left behind";
    EXPECT_TRUE(routesOn(kTunnel).empty());
    EXPECT_FALSE(firewall.installed());
    EXPECT_TRUE(logged("netcfg: leak protection rules not installed err=31"));
}

TEST_F(WireGuardEngineTest, FullProxyWarningStartsAtHalfOfTheAddressSpace) {
    struct Case {
        std::vector<Ipv4Prefix> allowed;
        const char* covered;  // null: no warning
    };
    // Coverage is the sum of 2^(32-len) over the prefixes. 0/1 gives 2147483648, exactly half, and
    // warns. 64/2 plus 128/2 is 2^30 + 2^30, also half. 64/2 plus 128/3 is 1073741824 + 536870912
    // = 1610612736, under half, so it stays silent.
    const Case cases[] = {
        {{{{0, 0, 0, 0}, 1}}, "2147483648"},
        {{{{0, 0, 0, 0}, 1}, {{128, 0, 0, 0}, 1}}, "4294967296"},
        {{{{64, 0, 0, 0}, 2}, {{128, 0, 0, 0}, 2}}, "2147483648"},
        {{{{64, 0, 0, 0}, 2}, {{128, 0, 0, 0}, 3}}, nullptr},
        {{{{64, 0, 0, 0}, 2}}, nullptr},
    };
    for (const Case& c : cases) {
        WireGuardConfig config = baseConfig();
        config.allowedIps = c.allowed;
        lines.clear();
        std::string error;
        // Each case starts and stops the same engine, so stop must leave it ready for another
        // start.
        ASSERT_TRUE(start(config, error)) << error;
        if (c.covered != nullptr) {
            EXPECT_TRUE(logged("wgengine: warning: AllowedIPs covers " + std::string(c.covered) +
                               kFullProxyTail));
        }
        EXPECT_EQ(countStartingWith("wgengine: warning: AllowedIPs"), c.covered ? 1 : 0);
        engine->stop();
    }
}

TEST_F(WireGuardEngineTest, BypassFailureFailsTheStart) {
    WireGuardConfig config = baseConfig();
    config.allowedIps = {{{203, 0, 113, 0}, 24}};
    stack.fail(Op::createRoute, 5);
    std::string error;
    EXPECT_FALSE(start(config, error));
    EXPECT_EQ(error, "bypassApplyFailed");
    EXPECT_TRUE(logged("wgengine: bypass refresh failed for 203.0.113.9"));
    EXPECT_EQ(standin.calls("WireGuardSetConfiguration"), 0);  // the driver never saw the peer
    EXPECT_EQ(standin.adapterCount(), 0);
}

TEST_F(WireGuardEngineTest, DriverUpdateKeepsCapturedBypassesAndBanksTheCounters) {
    WireGuardConfig config = baseConfig();
    config.allowedIps = {{{0, 0, 0, 0}, 0}};
    std::string error;
    ASSERT_TRUE(start(config, error)) << error;
    // The driver now reports 1000 bytes received and 300 sent, and the engine reads them while
    // nothing is banked yet.
    ASSERT_TRUE(standin.setCounters(kName.c_str(), 0, 1000, 300));
    EXPECT_EQ(engine->rxBytes(), 1000u);
    EXPECT_EQ(engine->txBytes(), 300u);

    // This sums route-table reads, route creations and best-route lookups, to show that a
    // driver-only update leaves the bypass routes alone.
    const int routeCalls = stack.calls(Op::getRouteTable) + stack.calls(Op::createRoute) +
                           stack.calls(Op::getBestRoute);
    config.persistentKeepalive = 5;
    ASSERT_TRUE(engine->updateDriverInPlace(config, error)) << error;
    EXPECT_EQ(lines.back(), "wgengine: driver config updated in place");
    EXPECT_EQ(stack.calls(Op::getRouteTable) + stack.calls(Op::createRoute) +
                  stack.calls(Op::getBestRoute),
              routeCalls);
    // The replaced peer starts from zero; the totals carry on.
    ASSERT_TRUE(standin.setCounters(kName.c_str(), 0, 5, 7));
    // The banked counts carry on: 1000 + 5 = 1005 received and 300 + 7 = 307 sent.
    EXPECT_EQ(engine->rxBytes(), 1005u);
    EXPECT_EQ(engine->txBytes(), 307u);

    // Stop keeps the banked totals readable, and only a new start sets them back to zero.
    engine->stop();
    EXPECT_EQ(engine->rxBytes(), 1005u);
    EXPECT_EQ(engine->txBytes(), 307u);
    ASSERT_TRUE(start(config, error)) << error;
    EXPECT_EQ(engine->rxBytes(), 0u);
}

TEST_F(WireGuardEngineTest, UpdatesNeedAnAdapterAndReportTheirFailures) {
    std::string error;
    // Before any start there is no adapter, so both updates fail their precondition.
    EXPECT_FALSE(engine->updateDriverInPlace(baseConfig(), error));
    EXPECT_EQ(error, "hotUpdatePreconditionFailed");
    error.clear();
    EXPECT_FALSE(engine->updateNetworkInPlace(baseConfig(), error));
    EXPECT_EQ(error, "hotUpdatePreconditionFailed");

    ASSERT_TRUE(start(baseConfig(), error)) << error;
    WireGuardConfig changed = baseConfig();
    changed.dnsServers = {{10, 8, 0, 54}};
    changed.allowedIps = {{{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}};
    ASSERT_TRUE(engine->updateNetworkInPlace(changed, error)) << error;
    EXPECT_EQ(lines.back(), "wgengine: network config rebuilt in place");
    EXPECT_TRUE(hasRoute(kTunnel, "172.16.0.0/12"));

    // A route that cannot be created fails the network update with a general error code rather
    // than the stack's own code.
    stack.fail(Op::createRoute, 87);
    changed.allowedIps = {{{10, 0, 0, 0}, 8}, {{192, 168, 77, 0}, 24}};
    EXPECT_FALSE(engine->updateNetworkInPlace(changed, error));
    EXPECT_EQ(error, "networkUpdateFailed");
    stack.fail(Op::createRoute, 0);

    // luidShift makes the adapter report a different LUID, and the network update detects this and
    // fails.
    standin.quirk("luidShift", 1);
    EXPECT_FALSE(engine->updateNetworkInPlace(changed, error));
    EXPECT_EQ(error, "adapter luid changed during update");
    standin.quirk("luidShift", 0);

    // A refused SetConfiguration during a driver update passes its code through unchanged.
    standin.fail("WireGuardSetConfiguration", 87);
    error.clear();
    EXPECT_FALSE(engine->updateDriverInPlace(changed, error));
    EXPECT_EQ(error, "SetConfiguration failed, err=87");
    // Neither update tears anything down.
    EXPECT_TRUE(engine->hasAdapter());
}

TEST_F(WireGuardEngineTest, AutoMtuFollowsThePhysicalPathOnlyWhenAsked) {
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;  // mtu 1400
    // A fixed MTU is never recomputed, whatever the physical path does.
    stack.updateInterface(kEthernet, [](auto& i) { i.mtu = 1400; });
    EXPECT_FALSE(engine->refreshAutoMtu());
    engine->stop();

    WireGuardConfig automatic = baseConfig();
    // An mtu of 0 asks for auto MTU. A 1500-byte physical path gives 1420 at start, 80 bytes less.
    automatic.mtu = 0;
    stack.updateInterface(kEthernet, [](auto& i) { i.mtu = 1500; });
    ASSERT_TRUE(start(automatic, error)) << error;
    EXPECT_FALSE(engine->refreshAutoMtu());  // already 1420
    stack.updateInterface(kEthernet, [](auto& i) { i.mtu = 1400; });
    // A 1400-byte path gives 1320, which is written as the tunnel interface's IPv4 MTU.
    EXPECT_TRUE(engine->refreshAutoMtu());
    EXPECT_EQ(lines.back(), "wgengine: auto mtu updated to 1320");
    EXPECT_EQ(stack.interface(kTunnel).ipv4->nlMtu, 1320u);
    stack.updateInterface(kEthernet, [](auto& i) { i.mtu = 1300; });
    // A 1300-byte path would call for a new value, but setting the interface fails, so the refresh
    // returns false and logs the failure.
    stack.fail(Op::setIpInterfaceV4, 5);
    EXPECT_FALSE(engine->refreshAutoMtu());
    EXPECT_EQ(lines.back(), "wgengine: auto mtu update failed");
}

// The bypass row for `target` on the Ethernet interface, as "next hop" text; empty when absent.
std::string bypassVia(platform::sim::SimIpStack& stack, const std::string& target) {
    for (const auto& r : stack.routes()) {
        if (r.interfaceLuid.value == kEthernet && r.prefixLength == 32 &&
            platform::formatIpv4(r.destination) == target) {
            return platform::formatIpv4(r.nextHop);
        }
    }
    return "";
}

TEST_F(WireGuardEngineTest, BypassRoutesFollowTheGatewayAndComeBackWithTheLink) {
    struct Case {
        const char* name;
        std::vector<Ipv4Prefix> allowed;
    };
    const Case cases[] = {
        {"full tunnel", {{{0, 0, 0, 0}, 0}}},
        {"split, covering the endpoint", {{{10, 0, 0, 0}, 8}, {{203, 0, 113, 0}, 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireGuardConfig config = baseConfig();
        config.allowedIps = c.allowed;
        std::string error;
        ASSERT_TRUE(start(config, error)) << error;
        // The bypass first follows the default gateway 192.168.1.1.
        ASSERT_EQ(bypassVia(stack, "203.0.113.9"), "192.168.1.1");

        // The link goes down: the system drops every route through it, the bypass included.
        // It comes back with its subnet, and its default route is put back.
        stack.removeRoutes(kEthernet);
        ASSERT_EQ(bypassVia(stack, "203.0.113.9"), "");
        stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
        EXPECT_TRUE(engine->refreshBypassRoutes());
        EXPECT_EQ(bypassVia(stack, "203.0.113.9"), "192.168.1.1");

        // Another router takes over and the old one is gone: the bypass moves to it, once.
        stack.removeRoutes(kEthernet);
        stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.254", 25);
        EXPECT_TRUE(engine->refreshBypassRoutes());
        EXPECT_EQ(bypassVia(stack, "203.0.113.9"), "192.168.1.254");
        // The count covers every interface, so the old row must have been replaced, not left
        // beside the new one.
        int copies = 0;
        for (const auto& r : stack.routes()) {
            copies += r.prefixLength == 32 && platform::formatIpv4(r.destination) == "203.0.113.9";
        }
        EXPECT_EQ(copies, 1);

        // No physical path at all: the refresh says so and keeps what there is.
        stack.removeRoutes(kEthernet);
        EXPECT_FALSE(engine->refreshBypassRoutes());
        EXPECT_TRUE(logged("wgengine: bypass refresh failed for 203.0.113.9"));

        // The physical routes are restored for the next case.
        engine->stop();
        stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
        lines.clear();
    }
    // Without an adapter there is nothing to move.
    EXPECT_FALSE(engine->refreshBypassRoutes());
}

TEST_F(WireGuardEngineTest, ADataPlaneThatEndsIsReportedAsAdapterDown) {
    // With no adapter, the check has nothing to report.
    EXPECT_EQ(engine->checkDataPlane().failure, "");  // no adapter: nothing to report
    std::string error;
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    EXPECT_EQ(engine->checkDataPlane().failure, "");
    ASSERT_TRUE(standin.endDataPlane(kName.c_str()));
    EXPECT_EQ(engine->checkDataPlane().failure, "adapter_down");
    EXPECT_TRUE(logged("wgengine: adapter is down, the data plane is gone"));
    // A state query that fails counts the same.
    engine->stop();
    ASSERT_TRUE(start(baseConfig(), error)) << error;
    // A GetAdapterState failure with code 1617 is reported as adapter_down too.
    standin.fail("WireGuardGetAdapterState", 1617);
    EXPECT_EQ(engine->checkDataPlane().failure, "adapter_down");
}

TEST_F(WireGuardEngineTest, ASilentServerIsReportedOnlyWhenPacketsWentUnanswered) {
    // keepalive 15 s: the bound is 180 s + 30 s.
    WireGuardConfig config = baseConfig();
    config.persistentKeepalive = 15;
    const uint64_t handshake = 132000000000000000ULL;
    // check AT_SECONDS TX: moves the clock and reads with the peer having sent TX bytes.
    const auto check = [&](uint64_t atSeconds, uint64_t tx) {
        nowMicros = atSeconds * 1000000;
        EXPECT_TRUE(standin.setCounters(kName.c_str(), 0, 500, tx));
        return engine->checkDataPlane();
    };

    std::string error;
    nowMicros = 0;
    ASSERT_TRUE(start(config, error)) << error;
    EXPECT_FALSE(check(1, 148).handshakeSeen);
    // The handshake first appears at the 2 s check, and the value never changes after that.
    ASSERT_TRUE(standin.setHandshake(kName.c_str(), 0, handshake));
    EXPECT_TRUE(check(2, 296).handshakeSeen);
    // The server goes silent; keepalives keep going out.
    uint64_t tx = 296;
    uint64_t t = 4;
    // Checks every two seconds through 212 s all pass, because the 210 s bound has not been
    // crossed yet.
    for (; t <= 212; t += 2) {
        ASSERT_EQ(check(t, tx += 148).failure, "") << t;
    }
    // t is 214 after the loop, so this check runs at 216 s and is the first to fail.
    EXPECT_EQ(check(t + 2, tx += 148).failure, "handshake_timeout");
    EXPECT_TRUE(
        logged("wgengine: no handshake within the key lifetime while sending, the server is not "
               "answering"));
    engine->stop();

    // Idle: nothing sent since the handshake, for as long as it lasts.
    nowMicros = 0;
    ASSERT_TRUE(start(config, error)) << error;
    ASSERT_TRUE(standin.setHandshake(kName.c_str(), 0, handshake));
    // TX stays at 148 on every check, so nothing is sent after the handshake. Even at 1200 s, far
    // past the bound, no failure is reported.
    for (t = 2; t <= 1200; t += 2) {
        ASSERT_EQ(check(t, 148).failure, "") << t;
    }
}

TEST(WireGuardEngineRules, NetworkSettingsAndCapture) {
    WireGuardConfig config = baseConfig();
    config.allowedIps = {{{10, 0, 0, 0}, 8}, {{192, 168, 0, 0}, 16}};
    // tableOff clears installRoutes but the routes are still listed, and an mtu of 0 passes
    // through unchanged.
    config.tableOff = true;
    config.mtu = 0;
    const AdapterNetworkSettings s = WireGuardEngine::buildNetworkSettings(config);
    EXPECT_EQ(s.address, "10.8.0.2");
    EXPECT_EQ(s.prefixLength, 32);
    EXPECT_EQ(s.serviceAddress, "10.8.0.1");
    EXPECT_EQ(s.routes, (std::vector<RoutePrefix>{{"10.0.0.0", 8}, {"192.168.0.0", 16}}));
    EXPECT_FALSE(s.installRoutes);
    EXPECT_EQ(s.dnsServers, std::vector<std::string>{"10.8.0.53"});
    EXPECT_EQ(s.mtu, 0);

    EXPECT_TRUE(WireGuardEngine::isCapturedByAllowedIps(config, {10, 255, 1, 2}));
    EXPECT_TRUE(WireGuardEngine::isCapturedByAllowedIps(config, {192, 168, 3, 4}));
    EXPECT_FALSE(WireGuardEngine::isCapturedByAllowedIps(config, {192, 169, 0, 1}));
    EXPECT_FALSE(WireGuardEngine::isCapturedByAllowedIps(config, {11, 0, 0, 0}));
}

}  // namespace
}  // namespace tarvo::tunnel
