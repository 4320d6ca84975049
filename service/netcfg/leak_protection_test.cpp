/*
 * Tests the leak-protection path on simulated parts. coversHalfOfIpv4 is checked over a table of
 * prefix sets. The fixture wires a NetCfg to a ChangeJournal over SimStateFiles and to a
 * SimFirewall. Each fixture test checks what the firewall holds, whether the journal has a
 * firewall entry, and the exact log lines. Together they cover install and update, failed
 * installs, a missing packet filter, a removal that fails until a later replay, and a
 * process-bound rule set. A last test checks that the firewall entry's text form round-trips
 * through formatJournal and parseJournal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/netcfg/change_journal.h"
#include "service/netcfg/net_cfg.h"
#include "service/netcfg/netcfg_test_support.h"
#include "tarvo/platform/sim/sim_firewall.h"
#include "tarvo/platform/sim/sim_state_files.h"

namespace tarvo::tunnel {
namespace {

using namespace netcfg_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFolder = "/state";

// One IPv4 endpoint with its protocol left unset, which the first test's log shows as udp, plus
// one bypass target and one DNS server; these counts appear in the expected log text.
platform::LeakRules rules() {
    platform::LeakRules r;
    r.tunnel = Luid{kTunnel};
    platform::FirewallEndpoint endpoint;
    EXPECT_TRUE(platform::parseIpAddress("203.0.113.5", endpoint.address));
    endpoint.port = 51820;
    r.endpoints = {endpoint};
    platform::IpAddress manager;
    EXPECT_TRUE(platform::parseIpAddress("198.51.100.9", manager));
    r.bypassTargets = {manager};
    platform::IpAddress dns;
    EXPECT_TRUE(platform::parseIpAddress("10.8.0.53", dns));
    r.dnsServers = {dns};
    return r;
}

TEST(FullTunnel, HalfOfIpv4OrMoreIsAFullTunnel) {
    struct Case {
        std::vector<RoutePrefix> routes;
        bool full;
    };
    // Worked cases: a /0 spans 2^32 and a single /1 spans 2^31, both enough. Three /3 prefixes
    // span 3 x 2^29, short of 2^31. A /40 is ignored.
    for (const auto& c : {
             Case{{}, false},
             Case{{{"0.0.0.0", 0}}, true},
             Case{{{"0.0.0.0", 1}, {"128.0.0.0", 1}}, true},
             Case{{{"0.0.0.0", 1}}, true},
             Case{{{"0.0.0.0", 2}}, false},
             Case{{{"0.0.0.0", 2}, {"64.0.0.0", 2}}, true},
             Case{{{"0.0.0.0", 3}, {"32.0.0.0", 3}, {"64.0.0.0", 3}}, false},
             Case{{{"10.0.0.0", 8}, {"0.0.0.0", 2}, {"0.0.0.0", 2}}, true},  // overlaps count twice
             Case{{{"10.0.0.0", 40}}, false},
         }) {
        // The route count is printed to identify a failing case.
        EXPECT_EQ(coversHalfOfIpv4(c.routes), c.full) << c.routes.size();
    }
}

// A NetCfg as an engine holds it, with the journal and the packet filter of a service run.
struct LeakProtectionTest : ::testing::Test {
    Harness world;
    platform::sim::SimStateFiles files;
    platform::sim::SimFirewall firewall;
    std::vector<std::string> lines;
    // The journal and the NetCfg both log into lines, so a test can check replay and netcfg
    // messages together.
    ChangeJournal journal{[this](const std::string& t) { lines.push_back(t); }, files, kFolder};
    std::unique_ptr<NetCfg> cfg;

    // The journal is opened and replayed before the NetCfg exists, as at service start. The clock
    // always reads 0 and its sleep does nothing.
    void SetUp() override {
        ASSERT_TRUE(journal.open());
        journal.replay(world.stack, world.registry, &firewall);
        cfg = std::make_unique<NetCfg>(
            [this](const std::string& t) { lines.push_back(t); }, world.stack, world.registry,
            NetCfgClock{[] { return 0; }, [](uint32_t) {}}, &journal, &firewall);
    }
    // True if any journal entry is of the firewall kind.
    bool journaled() {
        for (const auto& e : journal.entries()) {
            if (e.kind == JournalEntry::Kind::firewall) {
                return true;
            }
        }
        return false;
    }
    bool logged(const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

TEST_F(LeakProtectionTest, TheSetIsJournaledWhileInPlaceAndGoesLastAtTeardown) {
    ASSERT_TRUE(cfg->apply(Luid{kTunnel}, basicSettings()));
    ASSERT_TRUE(cfg->installLeakProtection(rules()));
    EXPECT_TRUE(cfg->leakProtectionOn());
    EXPECT_EQ(firewall.installed(), rules());
    EXPECT_TRUE(journaled());
    EXPECT_TRUE(
        logged("netcfg: leak protection on: blocking rules in place, nothing leaves "
               "outside the tunnel but the endpoint 203.0.113.5:51820/udp, 1 bypass "
               "target(s), 1 DNS server(s)"));

    // A replacement is one more install, never a remove in between.
    platform::LeakRules changed = rules();
    changed.endpoints[0].port = 443;
    changed.endpoints[0].protocol = platform::IpProtocol::tcp;
    ASSERT_TRUE(cfg->installLeakProtection(changed));
    EXPECT_EQ(firewall.installed(), changed);
    EXPECT_EQ(firewall.removes(), 0);
    // rfind at position 0 checks that the last log line starts with the prefix.
    EXPECT_EQ(lines.back().rfind("netcfg: leak protection updated: ", 0), 0u) << lines.back();

    // Teardown takes the routes and addresses away while the set still blocks, then the set.
    std::vector<std::string> routesAtRemoval{"not called"};
    // Records the tunnel's system routes at the moment remove runs, which shows the routes are
    // gone before the blocking set is lifted.
    firewall.onRemove = [&] { routesAtRemoval = world.systemRoutes(kTunnel); };
    cfg->teardown();
    EXPECT_THAT(routesAtRemoval, IsEmpty());
    EXPECT_FALSE(firewall.installed());
    EXPECT_FALSE(cfg->leakProtectionOn());
    EXPECT_FALSE(journaled());
    EXPECT_TRUE(logged("netcfg: leak protection off: blocking rules removed"));
    // A second teardown finds leakProtection_ false and does not call remove again.
    cfg->teardown();
    EXPECT_EQ(firewall.removes(), 1);
}

TEST_F(LeakProtectionTest, AFailedInstallLeavesWhatWasThereBefore) {
    firewall.failInstall(5);
    EXPECT_FALSE(cfg->installLeakProtection(rules()));
    EXPECT_FALSE(cfg->leakProtectionOn());
    EXPECT_FALSE(firewall.installed());
    EXPECT_FALSE(journaled());  // recorded before the attempt, forgotten after it
    EXPECT_TRUE(logged("netcfg: leak protection rules not installed err=5"));

    firewall.failInstall(0);
    ASSERT_TRUE(cfg->installLeakProtection(rules()));
    platform::LeakRules changed = rules();
    changed.dnsServers.clear();
    // An update that fails must leave the earlier set and its entry untouched.
    firewall.failInstall(31);
    EXPECT_FALSE(cfg->installLeakProtection(changed));
    // The old set still blocks, and is still owned and journaled.
    EXPECT_TRUE(cfg->leakProtectionOn());
    EXPECT_EQ(firewall.installed(), rules());
    EXPECT_TRUE(journaled());
}

TEST_F(LeakProtectionTest, WithoutAPacketFilterNothingIsClaimed) {
    // Built without a firewall, so install fails before anything is journaled.
    NetCfg bare([this](const std::string& t) { lines.push_back(t); }, world.stack, world.registry,
                NetCfgClock{[] { return 0; }, [](uint32_t) {}}, &journal);
    EXPECT_FALSE(bare.installLeakProtection(rules()));
    EXPECT_FALSE(bare.leakProtectionOn());
    EXPECT_FALSE(journaled());
}

TEST_F(LeakProtectionTest, ASetThatCouldNotBeRemovedIsRemovedAtTheNextStart) {
    ASSERT_TRUE(cfg->installLeakProtection(rules()));
    firewall.failRemove(5);
    cfg->teardown();
    EXPECT_TRUE(logged("netcfg: leak protection rules not removed err=5"));
    EXPECT_TRUE(firewall.installed());
    EXPECT_TRUE(journaled());

    // The next run: a failing removal keeps the entry, a working one clears it.
    for (uint32_t error : {5u, 0u}) {
        // Error 5 makes the replay keep both the entry and the rules; error 0 then clears both,
        // with exactly one log line each time.
        firewall.failRemove(error);
        lines.clear();
        journal.replay(world.stack, world.registry, &firewall);
        EXPECT_EQ(journaled(), error != 0);
        EXPECT_EQ(firewall.installed().has_value(), error != 0);
        EXPECT_THAT(lines,
                    ElementsAre(error != 0 ? "recovery: leak-protection rules of a previous run "
                                             "not removed err=5; kept for the next start"
                                           : "recovery: removed the leak-protection rules left "
                                             "by a previous run"));
    }
    // After the last replay the journal file is rewritten with no entries. The number after end
    // matches the entry count, as the round-trip test's "end 1" shows.
    EXPECT_EQ(files.contents(journal.path()), "tarvo change journal 1\nend 0\n");
}

TEST_F(LeakProtectionTest, ASetBoundToTheProcessIsNotJournaledAndSaysItFailsOpen) {
    // A process-bound rule set is never journaled, and the fail-open warning appears only on the
    // first of two installs.
    firewall.setEndsWithProcess(true);
    ASSERT_TRUE(cfg->installLeakProtection(rules()));
    ASSERT_TRUE(cfg->installLeakProtection(rules()));
    EXPECT_FALSE(journaled());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "netcfg: leak protection rules live only as long as this process: a "
                         "crash lets traffic out again rather than cutting the network off"),
              1);
}

TEST(JournalFormat, TheLeakProtectionEntryRoundTrips) {
    const std::string text = formatJournal({JournalEntry::forFirewall()});
    EXPECT_EQ(text, "tarvo change journal 1\nfirewall\nend 1\n");
    std::vector<JournalEntry> parsed;
    std::string reason;
    ASSERT_TRUE(parseJournal(text, parsed, reason)) << reason;
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].kind, JournalEntry::Kind::firewall);
}

}  // namespace
}  // namespace tarvo::tunnel
