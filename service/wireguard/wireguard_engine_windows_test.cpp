// The WireGuard engine's bypass routes on the Windows build: the engine over the stand-in
// driver library, its NetCfg over the real IP Helper stack, and the IP Helper entry points
// answered by the recording model (Wine exports none of the writing calls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/windows/ip_helper_model.h"
#include "service/logging/log_recorder.h"
#include "service/wireguard/wireguard_engine.h"
#include "service/wireguard/wireguard_standin_hooks.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/sim/sim_firewall.h"
#include "tarvo/platform/sim/sim_service_manager.h"

namespace tarvo::tunnel {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr uint64_t kAdapter = 100;  // the stand-in hands out this LUID; ifIndex 7 in the model

WireGuardConfig fullTunnel() {
    WireGuardConfig c;
    c.privateKey.fill(1);
    c.peerPublicKey.fill(2);
    c.endpoint.family = kAfInet;
    c.endpoint.port = {0xCA, 0x6C};
    c.endpoint.address = {203, 0, 113, 9};
    c.endpointBypassIp = {203, 0, 113, 9};
    c.allowedIps = {{{0, 0, 0, 0}, 0}};
    c.clientAddress = {{10, 8, 0, 2}, 32};
    c.serviceVirtualIp = {10, 8, 0, 1};
    c.mtu = 1400;
    return c;
}

// Ethernet (LUID 1, default via 192.168.1.1, metric 25) and Wi-Fi (LUID 2, default via
// 192.168.2.1, metric 35) beside the tunnel's adapter.
struct Harness {
    Model world;
    LogRecorder log;
    platform::MemoryRegistry registry;
    platform::sim::SimServiceManager services;
    wgtest::Standin standin;
    std::unique_ptr<platform::IpStack> stack;
    platform::sim::SimFirewall firewall;  // outlives the engine
    std::unique_ptr<WireGuardEngine> engine;
    uint64_t nowMicros = 0;

    Harness() {
        model = &world;
        world.addInterface(kAdapter, 7, IF_TYPE_PROP_VIRTUAL, 0, L"corvel_client").mtu = 65535;
        world.addInterface(kEthernet, 3, IF_TYPE_ETHERNET_CSMACD, 10, L"Ethernet");
        world.addInterface(kWifi, 4, IF_TYPE_IEEE80211, 40, L"Wi-Fi").mtu = 1400;
        world.addAddress(kEthernet, "192.168.1.10", 24);
        world.addAddress(kWifi, "192.168.2.20", 24);
        world.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        world.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
        world.addRoute(kWifi, "192.168.2.0", 24, "0.0.0.0", 256);
        world.addRoute(kWifi, "0.0.0.0", 0, "192.168.2.1", 35);
        stack = platform::win::createIpHelperStack(modelCalls());
        standin.reset();
        standin.quirk("nextLuid", static_cast<int64_t>(kAdapter));
        engine = std::make_unique<WireGuardEngine>(
            log.logger(),
            WireGuardEnginePorts{
                platform::nativeDynamicLibraries(), services, *stack, registry,
                NetCfgClock{[this] { return nowMicros; },
                            [this](uint32_t ms) { nowMicros += uint64_t{ms} * 1000; }},
                nullptr, HandshakeLimits{}, &firewall});
    }
    ~Harness() {
        engine.reset();  // its teardown still talks to the model
        standin.reset();
        model = nullptr;
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The system's routes for the endpoint.
    std::vector<std::string> endpointRoutes() {
        std::vector<std::string> out;
        for (uint64_t luid : {kEthernet, kWifi, kAdapter}) {
            for (const auto& r : world.routesOn(luid)) {
                if (r.rfind("203.0.113.9/32", 0) == 0) {
                    out.push_back("luid=" + std::to_string(luid) + " " + r);
                }
            }
        }
        return out;
    }
    void setDefaultRoute(uint64_t luid, const char* gateway, ULONG metric) {
        auto& routes = world.routes;
        routes.erase(std::remove_if(routes.begin(), routes.end(),
                                    [&](const MIB_IPFORWARD_ROW2& r) {
                                        return r.InterfaceLuid.Value == luid &&
                                               r.DestinationPrefix.PrefixLength == 0;
                                    }),
                     routes.end());
        world.addRoute(luid, "0.0.0.0", 0, gateway, metric);
    }
};

TEST(WindowsWireGuardEngine, BypassRoutesFollowTheGatewayTheInterfaceAndTheLink) {
    Harness h;
    ASSERT_TRUE(h.standin.loaded());
    std::string error;
    ASSERT_TRUE(h.engine->start(fullTunnel(), u"corvel_client", error)) << error;
    EXPECT_EQ(h.endpointRoutes(),
              std::vector<std::string>{"luid=1 203.0.113.9/32 via 192.168.1.1"});

    // Another router on the same link, the old one gone.
    h.setDefaultRoute(kEthernet, "192.168.1.254", 25);
    h.world.writes.clear();
    ASSERT_TRUE(h.engine->refreshBypassRoutes());
    EXPECT_THAT(h.world.writes, ::testing::ElementsAre(
                                    "CreateIpForwardEntry2 luid=1 203.0.113.9/32 via 192.168.1.254",
                                    "DeleteIpForwardEntry2 luid=1 203.0.113.9/32 via 192.168.1.1"));
    EXPECT_EQ(h.endpointRoutes(),
              std::vector<std::string>{"luid=1 203.0.113.9/32 via 192.168.1.254"});

    // Ethernet goes down: the bypass moves to Wi-Fi.
    h.world.find(kEthernet)->oper = IfOperStatusDown;
    ASSERT_TRUE(h.engine->refreshBypassRoutes());
    EXPECT_EQ(h.endpointRoutes(),
              std::vector<std::string>{"luid=2 203.0.113.9/32 via 192.168.2.1"});

    // Ethernet comes back; the system had dropped the bypass meanwhile (as Linux does with a
    // link that goes down): it is made again on the better path.
    h.world.find(kEthernet)->oper = IfOperStatusUp;
    auto& routes = h.world.routes;
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [](const MIB_IPFORWARD_ROW2& r) {
                                    return r.DestinationPrefix.PrefixLength == 32;
                                }),
                 routes.end());
    ASSERT_TRUE(h.engine->refreshBypassRoutes());
    EXPECT_EQ(h.endpointRoutes(),
              std::vector<std::string>{"luid=1 203.0.113.9/32 via 192.168.1.254"});
    EXPECT_THAT(h.log.lines(), Not(Contains(::testing::HasSubstr(" err="))));

    // The LUID the path monitor is told to leave out.
    platform::Luid luid;
    ASSERT_TRUE(h.engine->adapterLuid(luid));
    EXPECT_EQ(luid.value, kAdapter);
}

}  // namespace
}  // namespace tarvo::tunnel
