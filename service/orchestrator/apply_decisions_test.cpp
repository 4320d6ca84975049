/*
 * Drives decideSsh and identityChanged through a table of single changes made to a copy of one
 * baseline SSH config, then checks how buildSshSessionConfig splits endpoints into host and port
 * and how buildAdapterNetworkSettings parses routes, DNS servers and MTU. Each row's name or
 * endpoint is streamed into its assertions, so a failing row names itself.
 */
#include "service/orchestrator/apply_decisions.h"

#include <gtest/gtest.h>

namespace tarvo::tunnel {
namespace {

// Baseline used both as the active config and, after each row's change, as the next one.
OnlineConfig sshConfig() {
    OnlineConfig c;
    c.provider = "ssh";
    c.endpoint = "203.0.113.7:2222";
    c.hostKey = "AAAAC3NzaC1lZDI1NTE5AAAA";
    c.managerIps = "192.0.2.10";
    c.clientVirtualIp = "10.77.0.2";
    c.serviceVirtualIp = "10.77.0.1";
    c.proxyCidrs = "10.0.0.0/8";
    c.dnsServers = "10.77.0.1";
    c.mtu = 1400;
    return c;
}

TEST(ApplyDecisions, FiveOutcomesByWhatChanged) {
    struct Case {
        const char* name;
        void (*change)(OnlineConfig&);
        bool hasActive;
        bool adapterOpen;
        bool needsRestart;
        SshDecision expected;
        bool identity;
    };
    // Rows to note: managers only stays unchanged because managerIps is never compared; mtu and
    // endpoint goes to reapplyNetwork yet still reports an identity change; empty provider is
    // rejected even with nothing active, since the provider is checked before anything else.
    const Case cases[] = {
        {"same", [](OnlineConfig&) {}, true, true, false, SshDecision::unchanged, false},
        {"same, needs restart", [](OnlineConfig&) {}, true, true, true, SshDecision::restartSession,
         false},
        {"managers only", [](OnlineConfig& c) { c.managerIps = "192.0.2.99"; }, true, true, false,
         SshDecision::unchanged, false},
        {"endpoint", [](OnlineConfig& c) { c.endpoint = "198.51.100.1"; }, true, true, false,
         SshDecision::restartSession, true},
        {"host key", [](OnlineConfig& c) { c.hostKey = "other"; }, true, true, false,
         SshDecision::restartSession, true},
        {"dns", [](OnlineConfig& c) { c.dnsServers = "1.1.1.1"; }, true, true, false,
         SshDecision::reapplyNetwork, false},
        {"mtu and endpoint",
         [](OnlineConfig& c) {
             c.mtu = 1300;
             c.endpoint = "x:1";
         },
         true, true, false, SshDecision::reapplyNetwork, true},
        {"nothing active", [](OnlineConfig&) {}, false, true, false, SshDecision::rebuild, false},
        {"adapter gone", [](OnlineConfig&) {}, true, false, false, SshDecision::rebuild, false},
        {"wireguard", [](OnlineConfig& c) { c.provider = "wireguard"; }, true, true, false,
         SshDecision::reject, false},
        {"empty provider", [](OnlineConfig& c) { c.provider.clear(); }, false, false, false,
         SshDecision::reject, false},
    };
    const OnlineConfig active = sshConfig();
    for (const auto& c : cases) {
        OnlineConfig next = sshConfig();
        c.change(next);
        // hasActive false passes null, which makes identityChanged false whatever changed.
        const OnlineConfig* activePtr = c.hasActive ? &active : nullptr;
        EXPECT_EQ(decideSsh(next, activePtr, c.adapterOpen, c.needsRestart), c.expected) << c.name;
        EXPECT_EQ(identityChanged(next, activePtr), c.identity) << c.name;
    }
}

TEST(ApplyDecisions, SessionConfigSplitsHostAndPort) {
    // The rows show the lenient parse: 0, 70000, abc and a 20-digit overflow all leave port 22
    // while the host is still cut at the colon; " 2200x" yields 2200; brackets stay part of an
    // IPv6 host.
    const std::pair<const char*, std::pair<const char*, uint16_t>> cases[] = {
        {"203.0.113.7", {"203.0.113.7", 22}},
        {"203.0.113.7:2222", {"203.0.113.7", 2222}},
        {"203.0.113.7:0", {"203.0.113.7", 22}},
        {"203.0.113.7:70000", {"203.0.113.7", 22}},
        {"203.0.113.7:abc", {"203.0.113.7", 22}},
        {"203.0.113.7: 2200x", {"203.0.113.7", 2200}},
        {"203.0.113.7:99999999999999999999", {"203.0.113.7", 22}},
        {"[2001:db8::1]:2222", {"[2001:db8::1]", 2222}},
        {"[2001:db8::1]", {"[2001:db8::1]", 22}},
        {"vpn.example.org:443", {"vpn.example.org", 443}},
    };
    for (const auto& [endpoint, expected] : cases) {
        OnlineConfig c = sshConfig();
        c.endpoint = endpoint;
        const SshSessionConfig s = buildSshSessionConfig(c);
        EXPECT_EQ(s.host, expected.first) << endpoint;
        EXPECT_EQ(s.port, expected.second) << endpoint;
        EXPECT_EQ(s.user, "tarvo-client");
    }
    OnlineConfig c = sshConfig();
    // The test expects the empty item between the two commas to be dropped by splitList.
    c.managerIps = "192.0.2.1,,192.0.2.2";
    EXPECT_EQ(buildSshSessionConfig(c).managerIps,
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST(ApplyDecisions, NetworkSettingsFromTheOnlineConfig) {
    OnlineConfig c = sshConfig();
    // Eight items: /40 and /-1 are out of range, one has no slash and /x has no digits, each kept
    // with the default 32; /0 is in range; the two trailing empty items produce no route, leaving
    // six.
    c.proxyCidrs = "10.0.0.0/8,10.0.0.0/40,10.1.0.0,10.2.0.0/-1,10.3.0.0/x,0.0.0.0/0,,";
    c.dnsServers = "10.77.0.1,1.1.1.1";
    const AdapterNetworkSettings n = buildAdapterNetworkSettings(c);
    EXPECT_EQ(n.address, "10.77.0.2");
    EXPECT_EQ(n.prefixLength, 32);
    EXPECT_EQ(n.serviceAddress, "10.77.0.1");
    EXPECT_TRUE(n.installRoutes);
    EXPECT_EQ(n.routes, (std::vector<RoutePrefix>{{"10.0.0.0", 8},
                                                  {"10.0.0.0", 32},
                                                  {"10.1.0.0", 32},
                                                  {"10.2.0.0", 32},
                                                  {"10.3.0.0", 32},
                                                  {"0.0.0.0", 0}}));
    EXPECT_EQ(n.dnsServers, (std::vector<std::string>{"10.77.0.1", "1.1.1.1"}));
    EXPECT_EQ(n.mtu, 1400);
    // Any MTU below 1 falls back to 1280.
    for (const int32_t mtu : {0, -5}) {
        c.mtu = mtu;
        EXPECT_EQ(buildAdapterNetworkSettings(c).mtu, 1280);
    }
}

}  // namespace
}  // namespace tarvo::tunnel
