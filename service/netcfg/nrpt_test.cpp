/*
 * Checks NetCfg's catch-all NRPT rule against an in-memory registry: the exact bytes and types of
 * the four values, removal limited to a rule this object installed, cleanup after failed writes,
 * how apply carries on when the key cannot be created, and the separate stale-rule sweep. Each
 * test builds its own Harness, whose registry can be told to fail a create, a set or a delete with
 * a given code, and whose captured log lines the assertions inspect.
 */
#include <gtest/gtest.h>

#include "service/netcfg/net_cfg.h"
#include "service/netcfg/netcfg_test_support.h"

namespace tarvo::tunnel {
namespace {

using namespace netcfg_test;
using Value = platform::MemoryRegistry::Value;

TEST(NrptRule, ValuesAreWrittenByteForByte) {
    Harness h;
    ASSERT_TRUE(h.cfg.installNrptRule({"10.8.0.1", "10.8.0.2"}));
    EXPECT_TRUE(h.registry.isVolatile(kNrptRuleKey));
    const auto values = h.registry.values(kNrptRuleKey);
    ASSERT_EQ(values.size(), 4u);
    // Name must hold the same multi-string bytes installNrptRule writes for the namespace; the
    // type is compared as the raw number stored.
    EXPECT_EQ(values.at(u"Name"), (Value{7, {0x2E, 0, 0, 0, 0, 0}}));
    std::vector<uint8_t> servers;
    for (char c : std::string("10.8.0.1;10.8.0.2")) {
        servers.insert(servers.end(), {static_cast<uint8_t>(c), 0});
    }
    servers.insert(servers.end(), {0, 0});
    EXPECT_EQ(values.at(u"GenericDNSServers"), (Value{1, servers}));
    EXPECT_EQ(values.at(u"GenericDNSServers").data.size(), 2u * 17 + 2);
    EXPECT_EQ(values.at(u"ConfigOptions"), (Value{4, {8, 0, 0, 0}}));
    EXPECT_EQ(values.at(u"Version"), (Value{4, {2, 0, 0, 0}}));
    EXPECT_EQ(h.lines.back(), "netcfg: nrpt catch-all -> 10.8.0.1;10.8.0.2");
    EXPECT_TRUE(h.cfg.nrptInstalled());

    // One server: no separator. The key is overwritten in place.
    ASSERT_TRUE(h.cfg.installNrptRule({"10.8.0.1"}));
    // Eight characters and no separator give 2 × 8 + 2 = 18 bytes, replacing the earlier 36 in the
    // same key.
    EXPECT_EQ(h.registry.values(kNrptRuleKey).at(u"GenericDNSServers").data.size(), 2u * 8 + 2);
    EXPECT_EQ(h.lines.back(), "netcfg: nrpt catch-all -> 10.8.0.1");
}

TEST(NrptRule, EmptyListRemovesOnlyWhatThisObjectInstalled) {
    Harness h;
    ASSERT_TRUE(h.cfg.installNrptRule({"10.8.0.1"}));
    // An empty list goes to removeNrptRule and still reports success.
    EXPECT_TRUE(h.cfg.installNrptRule({}));
    EXPECT_FALSE(h.registry.exists(kNrptRuleKey));
    EXPECT_FALSE(h.cfg.nrptInstalled());

    // Someone else's rule (a second object's) is not this object's to delete.
    std::unique_ptr<platform::RegistryKey> key;
    // A key created straight through the registry leaves nrptInstalled_ false, so neither the
    // empty install nor removeNrptRule deletes it, and both stay silent, which the unchanged line
    // count confirms.
    ASSERT_EQ(h.registry.createKey(kNrptRuleKey, true, key), 0u);
    const size_t lines = h.lines.size();
    EXPECT_TRUE(h.cfg.installNrptRule({}));
    h.cfg.removeNrptRule();
    EXPECT_TRUE(h.registry.exists(kNrptRuleKey));
    EXPECT_EQ(h.lines.size(), lines);
}

TEST(NrptRule, WriteFailuresLeaveNoHalfWrittenKey) {
    Harness h;
    // Two of the four setValue calls fail with different codes, so the per-value error logging and
    // the later whole-tree delete are both exercised.
    h.registry.failSetValue(u"GenericDNSServers", 5);
    h.registry.failSetValue(u"Version", 1018);
    EXPECT_FALSE(h.cfg.installNrptRule({"10.8.0.1"}));
    // Every write was attempted, each failure logged.
    EXPECT_EQ(h.count("netcfg: nrpt RegSetValueEx err=5"), 1);
    EXPECT_EQ(h.count("netcfg: nrpt RegSetValueEx err=1018"), 1);
    EXPECT_FALSE(h.registry.exists(kNrptRuleKey));
    EXPECT_FALSE(h.cfg.nrptInstalled());
}

TEST(NrptRule, ApplyOnlyWarnsWhenTheRuleCannotBeWritten) {
    Harness h;
    h.registry.failCreate(5);
    // Apply goes on without the rule: the create error and the warning are logged, apply still
    // returns true, and the object records no installed rule.
    EXPECT_TRUE(h.cfg.apply(Luid{kTunnel}, basicSettings()));
    EXPECT_TRUE(h.logged("netcfg: nrpt RegCreateKeyEx err=5"));
    EXPECT_TRUE(h.logged(
        "netcfg: warning: NRPT rule not installed; DNS queries may still be answered by the "
        "physical resolver (SMHNR)"));
    EXPECT_FALSE(h.cfg.nrptInstalled());
}

TEST(NrptRule, RemovalErrors) {
    Harness h;
    ASSERT_TRUE(h.cfg.installNrptRule({"10.8.0.1"}));
    h.registry.failDelete(5);
    h.cfg.removeNrptRule();
    // removeNrptRule logs a failed delete yet clears its flag regardless, so a later call will not
    // try again.
    EXPECT_EQ(h.lines.back(), "netcfg: nrpt RegDeleteTree err=5");
    EXPECT_FALSE(h.cfg.nrptInstalled());  // cleared in every case
}

TEST(StaleNrptRule, RemovedWithItsLineAndSilentWhenAbsent) {
    platform::MemoryRegistry registry;
    std::vector<std::string> lines;
    const Logger logger = [&](const std::string& text) { lines.push_back(text); };

    // With no key, deleteTree reports file-not-found, which the sweep treats as nothing to do and
    // logs nothing.
    removeStaleNrptRule(registry, logger);
    EXPECT_TRUE(lines.empty());

    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(registry.createKey(kNrptRuleKey, true, key), 0u);
    // removeStaleNrptRule deletes without consulting any NetCfg flag, so a key it did not create
    // is removed and announced.
    removeStaleNrptRule(registry, logger);
    EXPECT_FALSE(registry.exists(kNrptRuleKey));
    EXPECT_EQ(lines,
              std::vector<std::string>{"netcfg: removed a stale NRPT rule left by a previous run"});

    registry.failDelete(5);
    removeStaleNrptRule(registry, logger);
    EXPECT_EQ(lines.back(), "netcfg: nrpt stale RegDeleteTree err=5");
    // With an empty logger the function returns right after the delete attempt.
    removeStaleNrptRule(registry, {});  // an empty logger logs nothing
}

}  // namespace
}  // namespace tarvo::tunnel
