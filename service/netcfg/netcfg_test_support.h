/*
 * Fixtures for the NetCfg tests: a Harness that builds a small simulated system around one NetCfg
 * and captures its log. A basicSettings baseline gives most cases a valid configuration to change.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/netcfg/net_cfg.h"
#include "tarvo/platform/sim/sim_ip_stack.h"

namespace tarvo::tunnel::netcfg_test {

using platform::Luid;
using Op = platform::sim::SimIpStack::Op;

// Raw LUID values: the stack helpers take them bare, while NetCfg takes them wrapped as Luid.
inline constexpr uint64_t kTunnel = 100;
inline constexpr uint64_t kEthernet = 1;

// A NetCfg over the in-memory stack: a tunnel adapter (LUID 100, ifIndex 7) and one Ethernet
// interface (LUID 1, ifIndex 3, 192.168.1.10/24, default route via 192.168.1.1, metric 25),
// a hand-driven clock and the log lines in order.
struct Harness {
    platform::sim::SimIpStack stack;
    platform::MemoryRegistry registry;
    std::vector<std::string> lines;
    uint64_t nowMicros = 0;
    int sleeps = 0;
    std::function<void()> onSleep;
    // cfg is declared last, so the stack, registry and lambda state exist before it binds them.
    // Members are destroyed in reverse order, so cfg's teardown runs while the stack is still
    // alive.
    NetCfg cfg{[this](const std::string& text) { lines.push_back(text); }, stack, registry,
               NetCfgClock{[this] { return nowMicros; },
                           [this](uint32_t ms) {
                               // The clock advances before onSleep runs, so a hook sees the
                               // post-sleep time and sleep count. The uint64_t widening keeps ms ×
                               // 1000 from overflowing.
                               nowMicros += uint64_t{ms} * 1000;
                               ++sleeps;
                               if (onSleep) {
                                   onSleep();
                               }
                           }}};

    Harness() {
        // The tunnel gets an MTU of 65535, so it could never be mistaken for a small physical
        // link.
        stack.addInterface(kTunnel, 7, platform::kIfTypePropVirtual, platform::kIfOperStatusUp,
                           65535);
        stack.addInterface(kEthernet, 3);
        stack.addAddress(kEthernet, "192.168.1.10", 24);
        // The on-link route carries metric 256 and the default route 25; computeAutoMtu ranks
        // against that 25.
        stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
    }

    int count(const std::string& text) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
    bool logged(const std::string& text) const { return count(text) > 0; }
    int countStartingWith(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // The routes on `luid` in the system, as "network/prefix via nexthop".
    std::vector<std::string> systemRoutes(uint64_t luid) {
        std::vector<std::string> out;
        for (const auto& r : stack.routes()) {
            if (r.interfaceLuid.value == luid) {
                out.push_back(platform::formatIpv4(r.destination) + "/" +
                              std::to_string(r.prefixLength) + " via " +
                              platform::formatIpv4(r.nextHop));
            }
        }
        return out;
    }
    std::vector<std::string> systemAddresses(uint64_t luid) {
        std::vector<std::string> out;
        for (const auto& a : stack.addresses()) {
            if (a.interfaceLuid.value == luid) {
                out.push_back(platform::formatIpv4(a.address) + "/" +
                              std::to_string(a.onLinkPrefixLength));
            }
        }
        return out;
    }
};

// Fields not set here keep their defaults; cases change single fields to move away from this
// working baseline.
inline AdapterNetworkSettings basicSettings() {
    AdapterNetworkSettings s;
    s.address = "10.8.0.2";
    s.prefixLength = 32;
    s.serviceAddress = "10.8.0.1";
    s.routes = {{"10.0.0.0", 8}};
    s.dnsServers = {"10.8.0.53"};
    s.mtu = 1400;
    return s;
}

}  // namespace tarvo::tunnel::netcfg_test
