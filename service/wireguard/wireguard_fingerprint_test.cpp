/*
 * Checks that the fingerprint comparison sorts single-field edits into the expected change kind,
 * and that a hash matches FNV-1a worked out by hand. Each case starts from the same base
 * configuration, edits one field and compares the result against the fingerprint of the unedited
 * base.
 */
#include "service/wireguard/wireguard_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvo::tunnel {
namespace {

WireGuardConfig baseConfig() {
    WireGuardConfig c;
    c.privateKey.fill(1);
    c.peerPublicKey.fill(2);
    c.endpoint.family = kAfInet;
    c.endpoint.port = {0xCA, 0x6C};
    c.endpoint.address = {203, 0, 113, 7};
    c.allowedIps = {{{10, 0, 0, 0}, 8}};
    c.clientAddress = {{10, 8, 0, 2}, 32};
    c.dnsServers = {{10, 8, 0, 1}};
    c.endpointBypassIp = c.endpoint.address;
    return c;
}

TEST(WireGuardFingerprint, EachFieldMovesTheParts) {
    struct Case {
        const char* name;
        std::function<void(WireGuardConfig&)> change;
        WireGuardChange expected;
    };
    // Allowed IPs feed both the driver and the network hashes, so their case expects network.
    // Manager and bypass addresses change only the bypass hash, which compareFingerprints reports
    // as driver.
    const Case cases[] = {
        {"nothing", [](auto&) {}, WireGuardChange::none},
        {"keepalive", [](auto& c) { c.persistentKeepalive = 25; }, WireGuardChange::driver},
        {"private key", [](auto& c) { c.privateKey[31] = 9; }, WireGuardChange::driver},
        {"endpoint port", [](auto& c) { c.endpoint.port[1] = 0x6D; }, WireGuardChange::driver},
        {"dns",
         [](auto& c) {
             c.dnsServers.push_back({1, 1, 1, 1});
         },
         WireGuardChange::network},
        {"mtu", [](auto& c) { c.mtu = 1400; }, WireGuardChange::network},
        {"routes off", [](auto& c) { c.tableOff = true; }, WireGuardChange::network},
        {"allowed ips", [](auto& c) { c.allowedIps[0].prefixLength = 16; },
         WireGuardChange::network},
        {"manager ips",
         [](auto& c) {
             c.managerIps = {{192, 0, 2, 1}};
         },
         WireGuardChange::driver},
        {"bypass ip",
         [](auto& c) {
             c.endpointBypassIp = {198, 51, 100, 1};
         },
         WireGuardChange::driver},
    };
    const WireGuardFingerprint stored = computeFingerprint(baseConfig());
    for (const auto& c : cases) {
        // A fresh copy each round keeps one case's edit from leaking into the next.
        WireGuardConfig next = baseConfig();
        c.change(next);
        EXPECT_EQ(compareFingerprints(stored, computeFingerprint(next)), c.expected) << c.name;
    }
}

TEST(WireGuardFingerprint, HashesAreFnv1aOverTheDocumentedBytes) {
    // Empty lists still hash their 8-byte count: bypass of an all-zero record is FNV-1a over
    // twelve zero bytes.
    uint64_t expected = 14695981039346656037ULL;
    // XOR with a zero byte leaves the hash unchanged, so each of the twelve bytes only multiplies
    // by the prime: four come from endpointBypassIp and eight from the empty managerIps count.
    for (int i = 0; i < 12; ++i) {
        expected *= 1099511628211ULL;
    }
    EXPECT_EQ(computeFingerprint(WireGuardConfig{}).bypass, expected);
}

}  // namespace
}  // namespace tarvo::tunnel
