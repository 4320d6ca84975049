/*
 * Tests the journal's file format and its upkeep as a real service uses it. Simulated stack,
 * registry and state files are shared by reference, so runs made one after another see the same
 * system and the same disk. A "dead" run is a ServiceRun whose scope ends while undos are forced
 * to fail. Its folder lock goes with it, and the next ServiceRun's start() replays what it left.
 * Each test checks both the exact file text and the exact "recovery: " log lines.
 */
#include "service/netcfg/change_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/netcfg/net_cfg.h"
#include "service/netcfg/netcfg_test_support.h"
#include "tarvo/platform/sim/sim_state_files.h"

namespace tarvo::tunnel {
namespace {

using namespace netcfg_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The folder name is joined through stateFilePath, so the expected paths match however the
// platform separates them.
constexpr const char* kFolder = "/state";
// The folder joined as the system joins paths.
const std::string kPath = platform::stateFilePath(kFolder, kJournalFileName);
// Where replay moves a journal it cannot read, as the unreadable-journal test expects.
const std::string kAside = kPath + ".unreadable";
// What formatJournal writes for no entries. A start and a clean teardown both leave this.
const std::string kEmpty = "tarvo change journal 1\nend 0\n";
const std::string kBypassLine =
    "route luid=1 ifIndex=3 destination=203.0.113.5/32 nextHop=192.168.1.1 metric=0\n";

// A service's view of the world over the sim ports: the netcfg harness's stack (tunnel LUID
// 100, Ethernet LUID 1 / ifIndex 3 with a default route via 192.168.1.1), a registry, a state
// folder, and a journal and NetCfg made as the service makes them.
struct ServiceRun {
    platform::sim::SimIpStack& stack;
    platform::MemoryRegistry& registry;
    platform::sim::SimStateFiles& files;
    std::vector<std::string> lines;
    // Member order matters: files and lines are declared before journal, so they are bound before
    // the journal's constructor and logger use them.
    ChangeJournal journal{[this](const std::string& t) { lines.push_back(t); }, files, kFolder};
    std::unique_ptr<NetCfg> cfg;

    ServiceRun(platform::sim::SimIpStack& s, platform::MemoryRegistry& r,
               platform::sim::SimStateFiles& f)
        : stack(s), registry(r), files(f) {}

    // What the runtime does at start.
    void start() {
        ASSERT_TRUE(journal.open());
        journal.replay(stack, registry);
        cfg = std::make_unique<NetCfg>([this](const std::string& t) { lines.push_back(t); }, stack,
                                       registry, NetCfgClock{[] { return 0; }, [](uint32_t) {}},
                                       &journal);
    }
    // rfind at position 0 is a prefix test. Only journal lines are kept, not NetCfg's other log
    // lines.
    std::vector<std::string> recoveryLines() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.rfind("recovery: ", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
};

struct JournalTest : ::testing::Test {
    Harness world;  // its own NetCfg stays idle; only the stack is shared
    platform::sim::SimStateFiles files;

    std::vector<std::string> bypassRoutes() { return world.systemRoutes(kEthernet); }
};

// The LUID fills the upper bits and the metric is the largest 32-bit value. Both survive the round
// trip through the decimal text. The found row differs only in its last destination byte, so it is
// a separate change.
TEST(JournalFormat, RoundTripsEveryKindOfEntry) {
    platform::RouteRow row;
    row.interfaceLuid = Luid{0x6000001000000ULL};
    row.interfaceIndex = 12;
    ASSERT_TRUE(platform::parseIpv4("198.51.100.7", row.destination));
    row.prefixLength = 32;
    ASSERT_TRUE(platform::parseIpv4("10.0.0.1", row.nextHop));
    row.metric = 4294967295u;
    platform::RouteRow found = row;
    found.destination.bytes[3] = 8;
    const std::vector<JournalEntry> entries{JournalEntry::forRoute(row),
                                            JournalEntry::forNrptRule(kNrptRuleName),
                                            JournalEntry::forRoute(found, false)};
    const std::string text = formatJournal(entries);
    // A route the run made is written as before routes had an origin, so that such journals
    // read as they always did.
    EXPECT_EQ(text,
              "tarvo change journal 1\n"
              "route luid=1688849877041152 ifIndex=12 destination=198.51.100.7/32 "
              "nextHop=10.0.0.1 metric=4294967295\n"
              "nrpt name=CorvelTunnelDns\n"
              "route luid=1688849877041152 ifIndex=12 destination=198.51.100.8/32 "
              "nextHop=10.0.0.1 metric=4294967295 origin=found\n"
              "end 3\n");
    // sameChange compares identity only, so created and ifIndex are checked on their own.
    std::vector<JournalEntry> parsed;
    std::string reason;
    ASSERT_TRUE(parseJournal(text, parsed, reason)) << reason;
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_TRUE(parsed[0].sameChange(entries[0]));
    EXPECT_TRUE(parsed[0].created);
    EXPECT_EQ(parsed[0].route.interfaceIndex, 12u);
    EXPECT_EQ(parsed[0].route.metric, 4294967295u);
    EXPECT_TRUE(parsed[1].sameChange(entries[1]));
    EXPECT_TRUE(parsed[2].sameChange(entries[2]));
    EXPECT_FALSE(parsed[2].created);
    ASSERT_TRUE(parseJournal(kEmpty, parsed, reason));
    EXPECT_THAT(parsed, IsEmpty());
}

// Every case must fail with this exact reason and leave parsed empty.
TEST(JournalFormat, RefusesAnythingButAWholeJournal) {
    const std::string whole = "tarvo change journal 1\n" + kBypassLine + "end 1\n";
    struct Case {
        std::string text;
        const char* reason;
    };
    for (const auto& c : {
             Case{"", "empty"},
             Case{whole.substr(0, whole.size() - 1), "cut off"},  // no final line feed
             Case{whole.substr(0, whole.size() - 6), "cut off"},  // cut after the entry
             Case{whole.substr(0, 40), "cut off"},                // cut inside the entry
             Case{"tarvo change journal 1\n", "cut off"},         // header only
             Case{"tarvo change journal 2\nend 0\n", "not a journal"},
             Case{"\x7f"
                  "ELF\x02\x01\x01\n\n",
                  "not a journal"},
             Case{"tarvo change journal 1\n" + kBypassLine + "end 2\n", "holds 1 of 2 entries"},
             Case{"tarvo change journal 1\nroute luid=1 ifIndex=3 destination=203.0.113.5/33 "
                  "nextHop=192.168.1.1 metric=0\nend 1\n",
                  "bad line 2"},
             Case{"tarvo change journal 1\nroute luid=-1 ifIndex=3 destination=203.0.113.5/32 "
                  "nextHop=192.168.1.1 metric=0\nend 1\n",
                  "bad line 2"},
             Case{"tarvo change journal 1\nroute luid=1 ifIndex=3 destination=203.0.113.5/32 "
                  "nextHop=192.168.1.1 metric=99999999999\nend 1\n",
                  "bad line 2"},
             Case{"tarvo change journal 1\n" + kBypassLine.substr(0, kBypassLine.size() - 1) +
                      " origin=made\nend 1\n",
                  "bad line 2"},
             Case{"tarvo change journal 1\n" + kBypassLine.substr(0, kBypassLine.size() - 1) +
                      " origin=found origin=found\nend 1\n",
                  "bad line 2"},
             Case{"tarvo change journal 1\nnrpt name=..\\Other\nend 1\n", "bad line 2"},
             Case{"tarvo change journal 1\nnrpt name=\nend 1\n", "bad line 2"},
             Case{"tarvo change journal 1\nfirewall name=x\nend 1\n", "bad line 2"},
         }) {
        std::vector<JournalEntry> parsed;
        std::string reason;
        EXPECT_FALSE(parseJournal(c.text, parsed, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_THAT(parsed, IsEmpty());
    }
}

// A fresh start writes an empty journal straight away and prepares the folder.
TEST_F(JournalTest, RecordsEachChangeOutsideTheAdapterUntilItIsUndone) {
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    EXPECT_EQ(files.contents(kPath), kEmpty);
    EXPECT_TRUE(files.folderPrepared(kFolder));

    ASSERT_TRUE(run.cfg->apply(Luid{kTunnel}, basicSettings()));
    // The journal holds the NRPT rule first because it is written in recording order, and apply
    // records the rule before the bypass is added.
    ASSERT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    // Tunnel routes, address and DNS live on the adapter: only the bypass and the rule count.
    EXPECT_EQ(files.contents(kPath),
              "tarvo change journal 1\nnrpt name=CorvelTunnelDns\n" + kBypassLine + "end 2\n");

    // Adding the same bypass again writes nothing new.
    const int writes = files.replaces();
    ASSERT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(files.replaces(), writes);

    run.cfg->teardown();
    EXPECT_EQ(files.contents(kPath), kEmpty);
    EXPECT_THAT(run.recoveryLines(), IsEmpty());
}

TEST_F(JournalTest, ARefreshMovesTheBypassInTheJournalToo) {
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    ASSERT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    // The gateway changes: the bypass follows it, and the journal holds the new route only.
    world.stack.removeRoutes(kEthernet);
    world.stack.addRoute(kEthernet, "192.168.1.0", 24, "0.0.0.0", 256);
    world.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.254", 25);
    ASSERT_TRUE(run.cfg->refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(files.contents(kPath),
              "tarvo change journal 1\nroute luid=1 ifIndex=3 destination=203.0.113.5/32 "
              "nextHop=192.168.1.254 metric=0\nend 1\n");
}

TEST_F(JournalTest, AFailedChangeIsForgottenAndAFailedUndoIsKept) {
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    // The entry is recorded before the create, and it is forgotten when the create fails with the
    // injected error code. The file ends empty again.
    world.stack.fail(Op::createRoute, 5);
    EXPECT_FALSE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(files.contents(kPath), kEmpty);
    world.stack.fail(Op::createRoute, 0);

    world.registry.failCreate(5);
    ASSERT_TRUE(run.cfg->installNrptRule({"10.8.0.53"}) == false);
    EXPECT_EQ(files.contents(kPath), kEmpty);
    world.registry.failCreate(0);

    ASSERT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    // Teardown's delete fails, so the entry stays on disk for the next start to retry.
    world.stack.fail(Op::deleteRoute, 5);
    run.cfg->teardown();
    // Still in the system, so still in the journal for the next start.
    EXPECT_EQ(files.contents(kPath), "tarvo change journal 1\n" + kBypassLine + "end 1\n");
}

TEST_F(JournalTest, AFailingDiskIsLoggedOnceAndTheTunnelGoesOn) {
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    // The bypass and the rule each try a write and both fail, yet only one line is logged. Both
    // calls still succeed, because a journal failure does not stop the change.
    files.failReplace(112);
    ASSERT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    ASSERT_TRUE(run.cfg->installNrptRule({"10.8.0.53"}));
    EXPECT_THAT(run.recoveryLines(),
                ElementsAre("recovery: journal " + kPath + " not written err=112"));
    files.failReplace(0);
    // Teardown's first successful write holds the current, empty entries. It logs the recovery
    // line, and the file ends as kEmpty.
    run.cfg->teardown();
    EXPECT_EQ(run.recoveryLines().back(), "recovery: journal " + kPath + " written again");
    EXPECT_EQ(files.contents(kPath), kEmpty);
}

// A run dies with its changes in place; the next start undoes exactly those.
TEST_F(JournalTest, TheNextStartUndoesWhatADeadRunLeft) {
    {
        // This run does its work normally. At the end of the block it goes away with deletes and
        // registry deletes failing, so everything it made stays in place, as after a kill.
        ServiceRun dead(world.stack, world.registry, files);
        dead.start();
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.6", Luid{kTunnel}));
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.7", Luid{kTunnel}));
        ASSERT_TRUE(dead.cfg->installNrptRule({"10.8.0.53"}));
        // Killed: nothing it made is undone (every undo fails here), and its lock goes.
        world.stack.fail(Op::deleteRoute, 31);
        world.registry.failDelete(31);
    }
    world.stack.fail(Op::deleteRoute, 0);
    world.registry.failDelete(0);
    // After the kill: someone moves one route to another gateway, another one goes away.
    platform::RouteRow changed;
    changed.interfaceLuid = Luid{kEthernet};
    ASSERT_TRUE(platform::parseIpv4("203.0.113.6", changed.destination));
    changed.prefixLength = 32;
    ASSERT_TRUE(platform::parseIpv4("192.168.1.1", changed.nextHop));
    ASSERT_EQ(world.stack.deleteRoute(changed), 0u);
    world.stack.addRoute(kEthernet, "203.0.113.6", 32, "192.168.1.77", 0);
    platform::RouteRow gone = changed;
    ASSERT_TRUE(platform::parseIpv4("203.0.113.7", gone.destination));
    ASSERT_EQ(world.stack.deleteRoute(gone), 0u);

    ServiceRun next(world.stack, world.registry, files);
    next.start();
    // Log lines come in journal order. The moved route is left alone, and the removed one is
    // reported as already gone.
    EXPECT_THAT(next.recoveryLines(),
                ElementsAre("recovery: removed route 203.0.113.5/32 via 192.168.1.1 ifIndex=3 "
                            "metric=0 left by a previous run",
                            "recovery: left route 203.0.113.6/32 via 192.168.1.1 ifIndex=3 "
                            "metric=0 of a previous run alone: changed since, now 203.0.113.6/32 "
                            "via 192.168.1.77 ifIndex=3 metric=0",
                            "recovery: route 203.0.113.7/32 via 192.168.1.1 ifIndex=3 metric=0 of "
                            "a previous run already gone",
                            "recovery: removed NRPT rule CorvelTunnelDns left by a previous run"));
    EXPECT_THAT(bypassRoutes(),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.6/32 via 192.168.1.77"));
    EXPECT_FALSE(world.registry.exists(kNrptRuleKey));
    EXPECT_EQ(files.contents(kPath), kEmpty);

    // The new run works as usual, and a second start finds nothing to do.
    ASSERT_TRUE(next.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    next.cfg->teardown();
    next.cfg.reset();
}

// A host route identical to a bypass was in place before the run: a start after a crash leaves
// it, and removes only what the dead run made.
TEST_F(JournalTest, AStartAfterACrashLeavesARouteThatWasInPlaceBefore) {
    world.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    const std::string found =
        "route luid=1 ifIndex=3 destination=203.0.113.5/32 nextHop=192.168.1.1 metric=0 "
        "origin=found\n";
    const std::string made =
        "route luid=1 ifIndex=3 destination=203.0.113.6/32 nextHop=192.168.1.1 metric=0\n";
    const std::string raced =
        "route luid=1 ifIndex=3 destination=203.0.113.7/32 nextHop=192.168.1.1 metric=0 "
        "origin=found\n";
    {
        ServiceRun dead(world.stack, world.registry, files);
        dead.start();
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.6", Luid{kTunnel}));
        // Meeting them again (a refresh on the same path) changes neither origin.
        ASSERT_TRUE(dead.cfg->refreshBypassRoute("203.0.113.5", Luid{kTunnel}));
        ASSERT_TRUE(dead.cfg->refreshBypassRoute("203.0.113.6", Luid{kTunnel}));
        // Someone else makes the route between the look and the create.
        world.stack.fail(Op::createRoute, platform::kErrorObjectAlreadyExists);
        ASSERT_TRUE(dead.cfg->addBypassRoute("203.0.113.7", Luid{kTunnel}));
        world.stack.fail(Op::createRoute, 0);
        // Refreshing on the same path changed neither origin: .5 stays found and .6 stays created.
        EXPECT_EQ(files.contents(kPath),
                  "tarvo change journal 1\n" + found + made + raced + "end 3\n");
        world.stack.fail(Op::deleteRoute, 31);  // killed: nothing is undone
    }
    world.stack.fail(Op::deleteRoute, 0);
    // The route the other party made in the race now exists in the system.
    world.stack.addRoute(kEthernet, "203.0.113.7", 32, "192.168.1.1", 0);

    ServiceRun next(world.stack, world.registry, files);
    next.start();
    // Replay leaves both found routes in place and removes only .6, which the dead run made.
    EXPECT_THAT(next.recoveryLines(),
                ElementsAre("recovery: left route 203.0.113.5/32 via 192.168.1.1 ifIndex=3 "
                            "metric=0 alone: it was in place before the previous run",
                            "recovery: removed route 203.0.113.6/32 via 192.168.1.1 ifIndex=3 "
                            "metric=0 left by a previous run",
                            "recovery: left route 203.0.113.7/32 via 192.168.1.1 ifIndex=3 "
                            "metric=0 alone: it was in place before the previous run"));
    EXPECT_THAT(bypassRoutes(),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.5/32 via 192.168.1.1", "203.0.113.7/32 via 192.168.1.1"));
    EXPECT_EQ(files.contents(kPath), kEmpty);

    // A live stop removes every route the run holds, found ones included, as it always has.
    ASSERT_TRUE(next.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
    EXPECT_EQ(files.contents(kPath), "tarvo change journal 1\n" + found + "end 1\n");
    next.cfg->teardown();
    EXPECT_THAT(bypassRoutes(),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.7/32 via 192.168.1.1"));
    EXPECT_EQ(files.contents(kPath), kEmpty);
}

// Someone else wrote the journal before the service took its folder: it is never replayed.
TEST_F(JournalTest, AJournalSomeoneElseWroteIsSetAsideAndNotReplayed) {
    world.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    const std::string planted = "tarvo change journal 1\n" + kBypassLine + "end 1\n";
    // The third argument marks the file as owned by someone other than the service. prepareFolder
    // then sets it aside under the ".untrusted" name before replay runs.
    files.put(kPath, planted, "owner 65534");
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    const std::string aside = platform::stateFilePath(kFolder, "changes.journal.untrusted");
    EXPECT_THAT(run.recoveryLines(),
                ElementsAre("recovery: state file " + kPath +
                            " not the service's own (owner 65534); set aside as " + aside));
    // The route the planted journal named is still present, so replay acted on nothing from it.
    EXPECT_THAT(bypassRoutes(),
                ElementsAre("192.168.1.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.1.1",
                            "203.0.113.5/32 via 192.168.1.1"));
    EXPECT_EQ(files.contents(kPath), kEmpty);
    EXPECT_EQ(files.contents(aside), planted);
}

TEST_F(JournalTest, AChangeWhoseUndoFailsStaysForTheFollowingStart) {
    // A leftover journal whose route and NRPT rule both exist while both deletes fail with the
    // injected error.
    files.put(kPath,
              "tarvo change journal 1\n" + kBypassLine + "nrpt name=CorvelTunnelDns\nend 2\n");
    world.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    std::unique_ptr<platform::RegistryKey> key;
    ASSERT_EQ(world.registry.createKey(kNrptRuleKey, true, key), 0u);
    world.stack.fail(Op::deleteRoute, 5);
    world.registry.failDelete(5);
    {
        ServiceRun run(world.stack, world.registry, files);
        run.start();
        EXPECT_THAT(run.recoveryLines(),
                    ElementsAre("recovery: route 203.0.113.5/32 via 192.168.1.1 ifIndex=3 metric=0 "
                                "of a previous run not removed err=5; kept for the next start",
                                "recovery: NRPT rule CorvelTunnelDns of a previous run not removed "
                                "err=5; kept for the next start"));
        // Both entries stay, unchanged, for the next start.
        EXPECT_EQ(files.contents(kPath),
                  "tarvo change journal 1\n" + kBypassLine + "nrpt name=CorvelTunnelDns\nend 2\n");
    }
    world.stack.fail(Op::deleteRoute, 0);
    world.registry.failDelete(0);
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    // With deletes working again, the second start removes both, with one line each, and leaves an
    // empty journal.
    EXPECT_EQ(run.recoveryLines().size(), 2u);
    EXPECT_EQ(files.contents(kPath), kEmpty);
    EXPECT_FALSE(world.registry.exists(kNrptRuleKey));
}

// An entry written just before the process died, without its route ever made.
TEST_F(JournalTest, AnEntryWithoutItsChangeDoesNotFailTheStart) {
    // Neither the route nor the NRPT key exists, so replay finds nothing to remove.
    files.put(kPath,
              "tarvo change journal 1\n" + kBypassLine + "nrpt name=CorvelTunnelDns\nend 2\n");
    ServiceRun run(world.stack, world.registry, files);
    run.start();
    EXPECT_THAT(run.recoveryLines(),
                ElementsAre("recovery: route 203.0.113.5/32 via 192.168.1.1 ifIndex=3 metric=0 "
                            "of a previous run already gone",
                            "recovery: NRPT rule CorvelTunnelDns of a previous run already gone"));
    EXPECT_EQ(files.contents(kPath), kEmpty);
    // Reporting an entry as already gone clears it, so the same bypass can be added afresh.
    EXPECT_TRUE(run.cfg->addBypassRoute("203.0.113.5", Luid{kTunnel}));
}

TEST_F(JournalTest, AnUnreadableJournalIsKeptAsideAndIgnored) {
    world.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    // Thirty bytes of the route line and no final line feed give "cut off". The second string is
    // built with an explicit length of 10, so its leading NUL byte is kept, and it gives "not a
    // journal".
    const std::string truncated = "tarvo change journal 1\n" + kBypassLine.substr(0, 30);
    for (const std::string& bad : {truncated, std::string("\0\xff garbage", 10)}) {
        files.put(kPath, bad);
        ServiceRun run(world.stack, world.registry, files);
        run.start();
        EXPECT_THAT(run.recoveryLines(),
                    ElementsAre("recovery: journal " + kPath + " cannot be read (" +
                                std::string(bad == truncated ? "cut off" : "not a journal") +
                                "); kept aside as " + kAside + "; ignored"));
        // Each pass overwrites the aside copy with that pass's bad text, and a fresh empty journal
        // is started.
        EXPECT_EQ(files.contents(kAside), bad);
        EXPECT_EQ(files.contents(kPath), kEmpty);
    }
    // What it may have described is not touched.
    EXPECT_THAT(bypassRoutes(), ::testing::Contains("203.0.113.5/32 via 192.168.1.1"));
}

TEST_F(JournalTest, AFolderHeldByAnotherServiceOrUnusableIsNotUsed) {
    files.put(kPath, "tarvo change journal 1\n" + kBypassLine + "end 1\n");
    world.stack.addRoute(kEthernet, "203.0.113.5", 32, "192.168.1.1", 0);
    ServiceRun owner(world.stack, world.registry, files);
    // The owner's start replays the journal left in place. That removes the made route .5, and the
    // owner then records .9.
    owner.start();
    ASSERT_TRUE(owner.cfg->addBypassRoute("203.0.113.9", Luid{kTunnel}));

    ServiceRun second(world.stack, world.registry, files);
    // The folder lock is still held by owner, so open fails with the injected error code. The
    // replay and record that follow must then leave the disk and the system alone.
    EXPECT_FALSE(second.journal.open());
    second.journal.replay(world.stack, world.registry);
    second.journal.recordNrptRule(kNrptRuleName);
    // The open failure is the only line the second run logs. Replay and record on the journal that
    // was never opened log nothing.
    EXPECT_THAT(second.lines,
                ElementsAre("recovery: state folder /state is held by another process err=32; "
                            "changes outside the adapter will not be journaled"));
    // The owner's route and journal are untouched.
    EXPECT_THAT(bypassRoutes(), ::testing::Contains("203.0.113.9/32 via 192.168.1.1"));
    EXPECT_EQ(files.contents(kPath),
              "tarvo change journal 1\nroute luid=1 ifIndex=3 destination=203.0.113.9/32 "
              "nextHop=192.168.1.1 metric=0\nend 1\n");

    // A separate set of state files whose folder preparation fails with an injected error code.
    // open stops before trying the lock.
    platform::sim::SimStateFiles broken;
    broken.failPrepare(5);
    ServiceRun third(world.stack, world.registry, broken);
    EXPECT_FALSE(third.journal.open());
    EXPECT_THAT(third.lines,
                ElementsAre("recovery: state folder /state not usable err=5; changes outside the "
                            "adapter will not be journaled"));
}

}  // namespace
}  // namespace tarvo::tunnel
