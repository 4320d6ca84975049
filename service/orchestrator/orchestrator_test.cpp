/*
 * Drives the orchestrator through the fakes and checks the state events it reports, the engine
 * calls it makes and the lines it logs. Each test builds a Harness, which wires fresh fakes into a
 * started orchestrator, records every state callback as an Event, and offers helpers that wait for
 * the worker thread. apply waits until the apply task has started, settle waits until everything
 * queued before it has run, and connectSsh brings an SSH tunnel to connected with no events
 * pending. Retry timing is checked by moving the manual clock to just short of a deadline and then
 * onto it. Gates hold an engine call while other reports are queued behind it.
 */
#include "service/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/logging/log_recorder.h"
#include "service/orchestrator/orchestrator_fakes.h"

namespace tarvo::tunnel {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// One state callback; defaulted equality lets a test compare a whole sequence of events in one
// expectation.
struct Event {
    std::string state;
    uint64_t generation;
    std::string reason;
    bool operator==(const Event&) const = default;
};

// Lets gtest print a mismatching event readably.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.state << " gen=" << e.generation << " " << e.reason << "}";
}

// Waits (bounded) for a condition that another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
    // Polls every millisecond up to 5000 times, about five seconds, then checks once more, so a
    // condition met during the last sleep still counts.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Base SSH configuration; tests change single fields of it to choose the apply path. The
// endpoint's port 2222 is what the engine's session must carry after a rebuild.
OnlineConfig sshConfig() {
    OnlineConfig c;
    c.provider = "ssh";
    c.endpoint = "203.0.113.7:2222";
    c.hostKey = "hostkey";
    c.clientVirtualIp = "10.77.0.2";
    c.serviceVirtualIp = "10.77.0.1";
    c.proxyCidrs = "10.0.0.0/8";
    c.dnsServers = "10.77.0.1";
    return c;
}

// Minimal WireGuard configuration with fixed key bytes; tests vary keepalive, DNS or allowed IPs
// to choose the update path.
WireGuardConfig wgConfig() {
    WireGuardConfig c;
    c.privateKey.fill(1);
    c.peerPublicKey.fill(2);
    c.endpoint.address = {203, 0, 113, 7};
    c.allowedIps = {{{10, 0, 0, 0}, 8}};
    c.clientAddress = {{10, 8, 0, 2}, 32};
    c.dnsServers = {{10, 8, 0, 1}};
    return c;
}

class Harness {
  public:
    LogRecorder log;  // first: the orchestrator logs until it is destroyed

    // pathMonitorStarts false makes the watcher's start fail.
    explicit Harness(bool pathMonitorStarts = true) {
        auto sshOwned = std::make_unique<FakeSsh>();
        auto wgOwned = std::make_unique<FakeWireGuard>();
        // Raw pointers are taken before ownership moves into the orchestrator; they stay valid
        // until the orchestrator is destroyed.
        ssh = sshOwned.get();
        wg = wgOwned.get();
        clock = std::make_shared<ManualRetryClock>();
        OrchestratorParts parts;
        parts.ssh = std::move(sshOwned);
        parts.wireGuard = std::move(wgOwned);
        parts.clock = clock;
        // path stays null until the orchestrator calls this factory, and then points at the
        // watcher it owns.
        parts.makePathWatcher = [this, pathMonitorStarts](
                                    Logger, std::function<void(const PathReport&)> cb) {
            auto watcher = std::make_unique<FakePathWatcher>(std::move(cb));
            watcher->startResult = pathMonitorStarts;
            path = watcher.get();
            return watcher;
        };
        orchestrator = std::make_unique<Orchestrator>(
            log.logger(),
            [this](const std::string& state, uint64_t gen, const std::string& reason) {
                std::lock_guard lock(mutex);
                events.push_back({state, gen, reason});
            },
            std::move(parts));
        orchestrator->setShutdownCallback([this] { ++shutdowns; });
        EXPECT_TRUE(orchestrator->start());
    }

    // Members are destroyed in reverse order, so without this reset events and mutex would go
    // before the orchestrator, whose callback may still run while it shuts down.
    ~Harness() { orchestrator.reset(); }

    // Returns what happened since the last take and empties the list.
    std::vector<Event> takeEvents() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    bool logged(const std::string& line) { return log.logged(line); }
    bool waitLogged(const std::string& line, int times = 1) { return log.waitLogged(line, times); }
    // Waits only until the worker logs that the apply task began, not until it finished; callers
    // settle when they need its result.
    void apply(const OnlineConfig& c, uint64_t gen) {
        std::string error;
        ASSERT_TRUE(orchestrator->applyConfig(c, gen, &error)) << error;
        ASSERT_TRUE(waitLogged("orchestrator: run applyConfig gen=" + std::to_string(gen)));
    }
    // Waits until the worker has handled everything queued so far: a path report with a sequence
    // the monitor never had is skipped without effect, and marks the end of the queue.
    void settle() {
        // Each call gets its own number, so waitLogged matches this call's run line, not an
        // earlier one.
        const std::string marker =
            "orchestrator: run physicalPathChanged settle#" + std::to_string(++settles);
        // A path report with a stale sequence changes nothing but proves the queue drained.
        orchestrator->onPhysicalPath({"settle#" + std::to_string(settles), 0});
        ASSERT_TRUE(waitLogged(marker));
        // The n-th settle needs at least n skip lines, which shows that this report's task, not
        // only its run line, has finished.
        ASSERT_TRUE(eventually([&] {
            return countLogged("orchestrator: skip stale physical path event") >= settles;
        }));
    }
    int countLogged(const std::string& line) { return log.count(line); }
    // Connects an SSH tunnel and leaves it "connected" with no events pending.
    void connectSsh(const OnlineConfig& c, uint64_t gen) {
        apply(c, gen);
        settle();
        // The fake reports with the session id of its latest start, which the apply has already
        // made current.
        ssh->connected();
        // The event, not only the state: the state is set before the event is reported.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !events.empty() && events.back().state == "connected";
        }));
        takeEvents();
    }

    FakeSsh* ssh = nullptr;
    FakeWireGuard* wg = nullptr;
    FakePathWatcher* path = nullptr;
    std::shared_ptr<ManualRetryClock> clock;
    std::unique_ptr<Orchestrator> orchestrator;
    std::atomic<int> shutdowns{0};
    // Counts settle calls; it names each marker and is the skip-line count settle waits for.
    int settles = 0;
    std::mutex mutex;  // guards events
    std::vector<Event> events;
};

// Equal generations are accepted. A lower one fails with staleGeneration for both providers. A
// provider other than exactly "ssh" (case matters) fails even at a newer generation 9. None of the
// rejected calls moves the generation, the state or the last error, or adds an event.
TEST(Orchestrator, GenerationRuleRejectsLowerAndAcceptsEqual) {
    Harness h;
    h.connectSsh(sshConfig(), 5);
    std::string error;
    EXPECT_TRUE(h.orchestrator->applyConfig(sshConfig(), 5, &error));
    EXPECT_FALSE(h.orchestrator->applyConfig(sshConfig(), 4, &error));
    EXPECT_EQ(error, "staleGeneration");
    EXPECT_FALSE(h.orchestrator->applyWireGuardConfig(wgConfig(), 4, &error));
    EXPECT_EQ(error, "staleGeneration");
    OnlineConfig wrong = sshConfig();
    for (const char* provider : {"wireguard", "", "SSH"}) {
        wrong.provider = provider;
        EXPECT_FALSE(h.orchestrator->applyConfig(wrong, 9, &error));
        EXPECT_EQ(error, "unsupportedProvider");
    }
    h.settle();
    EXPECT_EQ(h.orchestrator->generation(), 5u);
    EXPECT_EQ(h.orchestrator->state(), "connected");
    EXPECT_EQ(h.orchestrator->lastError(), "");
    EXPECT_TRUE(h.logged("orchestrator: config unchanged, keep tunnel"));
    EXPECT_TRUE(h.takeEvents().empty());
}

// The first apply rebuilds: one start under the fixed adapter name, the SSH adapter's LUID 77
// excluded from path reports, and the state held at connecting until the engine reports connected.
// The same configuration again at generation 2 starts nothing and reports nothing: the only event
// is the connected one, still carrying generation 1.
TEST(Orchestrator, RebuildThenConnectedThenUnchanged) {
    Harness h;
    h.apply(sshConfig(), 1);
    h.settle();
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"connecting", 1, ""}}));
    EXPECT_EQ(h.ssh->starts, 1);
    EXPECT_EQ(h.ssh->lastAdapterName(), "corvel_client");
    EXPECT_EQ(h.ssh->lastSession().port, 2222);
    EXPECT_EQ(h.path->excluded, 77u);
    EXPECT_TRUE(h.logged("orchestrator: data plane up, awaiting ssh handshake"));
    h.ssh->connected();
    EXPECT_TRUE(eventually([&] { return h.orchestrator->state() == "connected"; }));
    h.apply(sshConfig(), 2);
    h.settle();
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"connected", 1, ""}}));
    EXPECT_EQ(h.ssh->starts, 1);
    EXPECT_EQ(h.ssh->restarts, 0);
}

// Each case connects at generation 1, applies generation 2 with one change, and counts the engine
// calls chosen. An endpoint change restarts the session and reports reconnecting, a DNS change
// only reapplies the network without an event, both changes do both, and a manager list change
// calls neither. starts stays 1 in every case.
TEST(Orchestrator, ChangedConfigurationsTakeTheCheapestPath) {
    struct Case {
        const char* name;
        void (*change)(OnlineConfig&);
        bool streamDropFirst;
        std::vector<Event> events;
        int restarts, reapplies, starts;
    };
    const Case cases[] = {
        {"same after a stream drop",
         [](OnlineConfig&) {},
         true,
         {{"reconnecting", 2, ""}},
         1,
         0,
         1},
        {"endpoint",
         [](OnlineConfig& c) { c.endpoint = "198.51.100.9"; },
         false,
         {{"reconnecting", 2, ""}},
         1,
         0,
         1},
        {"dns only", [](OnlineConfig& c) { c.dnsServers = "1.1.1.1"; }, false, {}, 0, 1, 1},
        {"dns and endpoint",
         [](OnlineConfig& c) {
             c.dnsServers = "1.1.1.1";
             c.endpoint = "198.51.100.9";
         },
         false,
         {{"reconnecting", 2, ""}},
         1,
         1,
         1},
        {"managers only", [](OnlineConfig& c) { c.managerIps = "192.0.2.50"; }, false, {}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        // A disconnected stream at the current generation sets needsRestart at once, so the
        // identical configuration in this case restarts the session; every case ends with the flag
        // cleared.
        if (c.streamDropFirst) {
            h.orchestrator->streamState("disconnected", 1);
            EXPECT_TRUE(h.orchestrator->needsRestart());
        }
        OnlineConfig next = sshConfig();
        c.change(next);
        h.apply(next, 2);
        h.settle();
        EXPECT_EQ(h.takeEvents(), c.events) << c.name;
        EXPECT_EQ(h.ssh->restarts, c.restarts) << c.name;
        EXPECT_EQ(h.ssh->reapplies, c.reapplies) << c.name;
        EXPECT_EQ(h.ssh->starts, c.starts) << c.name;
        EXPECT_FALSE(h.orchestrator->needsRestart()) << c.name;
    }
}

// A failed network reapply falls back to a rebuild, seen as a second start and a connecting event.
// When that rebuild's start also fails, the configuration is dropped: failed with
// networkReapplyFallbackFailed and the path exclusion cleared to 0.
TEST(Orchestrator, FailedReapplyRebuildsAndFailedRebuildDropsTheConfig) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    h.ssh->reapplyResult = false;
    OnlineConfig next = sshConfig();
    next.dnsServers = "1.1.1.1";
    h.apply(next, 2);
    h.settle();
    EXPECT_TRUE(h.logged("orchestrator: network reapply failed, rebuild latest config"));
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"connecting", 2, ""}}));
    EXPECT_EQ(h.ssh->starts, 2);

    h.ssh->reapplyResult = false;
    h.ssh->startResult = false;
    next.dnsServers = "9.9.9.9";
    h.apply(next, 3);
    h.settle();
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"failed", 3, "networkReapplyFallbackFailed"}}));
    EXPECT_EQ(h.path->excluded, 0u);
    // Nothing is active now: the same configuration again is a rebuild, and no retry was armed.
    h.ssh->startResult = true;
    h.apply(next, 4);
    h.settle();
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"connecting", 4, ""}}));
    EXPECT_FALSE(h.logged("orchestrator: schedule session retry #1 in 2000ms"));
}

// A failed first start ends in failed and arms no retry; the reason is tunnelStartFailed unless
// the engine's startError gives one.
TEST(Orchestrator, RejectAndFailedStartAreFinal) {
    Harness h;
    h.ssh->startResult = false;
    h.apply(sshConfig(), 1);
    h.settle();
    EXPECT_EQ(h.takeEvents(),
              (std::vector<Event>{{"connecting", 1, ""}, {"failed", 1, "tunnelStartFailed"}}));
    EXPECT_EQ(h.orchestrator->lastError(), "tunnelStartFailed");
    EXPECT_FALSE(h.logged("orchestrator: schedule session retry #1 in 2000ms"));

    // A start that failed for a reason of its own gives that reason.
    h.ssh->startFailure = "leakProtectionFailed";
    h.apply(sshConfig(), 2);
    h.settle();
    EXPECT_EQ(h.takeEvents(),
              (std::vector<Event>{{"connecting", 2, ""}, {"failed", 2, "leakProtectionFailed"}}));
}

// The restart for generation 2 is held at its gate while the stream drops at that same generation.
// When the apply completes it must leave needsRestart set, not clear it.
TEST(Orchestrator, AStreamDropDuringTheApplyKeepsNeedsRestart) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    OnlineConfig next = sshConfig();
    next.endpoint = "198.51.100.9";
    h.ssh->restartGate.close();
    h.apply(next, 2);
    ASSERT_TRUE(h.ssh->restartGate.waitEntered());
    h.orchestrator->streamState("disconnected", 2);
    h.ssh->restartGate.open();
    h.settle();
    EXPECT_TRUE(h.logged("orchestrator: keep needsRestart, stream dropped again during apply"));
    EXPECT_TRUE(h.orchestrator->needsRestart());
}

// While generation 2's restart is held, 5 and 6 are accepted. When 5's task runs, 6 is already
// current, so 5 is skipped whole and its DNS change never reaches the engine. 6 then restarts the
// session onto its own endpoint. The state was already reconnecting from 2, so 6 adds no event,
// and only the later connected event shows generation 6.
TEST(Orchestrator, ASupersededApplyIsSkippedAndEventsCarryTheNewestGeneration) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    h.ssh->restartGate.close();
    OnlineConfig blocker = sshConfig();
    blocker.endpoint = "198.51.100.1";
    h.apply(blocker, 2);
    ASSERT_TRUE(h.ssh->restartGate.waitEntered());
    OnlineConfig five = sshConfig();
    five.dnsServers = "5.5.5.5";
    OnlineConfig six = sshConfig();
    six.endpoint = "198.51.100.6";
    std::string error;
    ASSERT_TRUE(h.orchestrator->applyConfig(five, 5, &error));
    ASSERT_TRUE(h.orchestrator->applyConfig(six, 6, &error));
    h.ssh->restartGate.open();
    h.settle();
    EXPECT_TRUE(h.logged("orchestrator: skip superseded apply gen=5 current=6"));
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"reconnecting", 2, ""}}));
    EXPECT_EQ(h.ssh->reapplies, 0);  // the dns change of 5 never ran
    EXPECT_EQ(h.ssh->lastSession().host, "198.51.100.6");
    // 6 restarted into the state it was already in; the next change reports generation 6.
    h.ssh->connected();
    EXPECT_TRUE(eventually([&] { return h.orchestrator->state() == "connected"; }));
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"connected", 6, ""}}));
}

// A streamState whose generation is not the current 3 is dropped with a log line. A connected
// stream never sets needsRestart, and a disconnected one at the current generation does. None of
// these reports a state event.
TEST(Orchestrator, StreamStateRules) {
    Harness h;
    h.connectSsh(sshConfig(), 3);
    h.orchestrator->streamState("disconnected", 0);
    EXPECT_TRUE(h.logged("orchestrator: drop stale streamState=disconnected generation=0"));
    EXPECT_FALSE(h.orchestrator->needsRestart());
    h.orchestrator->streamState("connected", 3);
    EXPECT_FALSE(h.orchestrator->needsRestart());
    h.orchestrator->streamState("disconnected", 3);
    EXPECT_TRUE(h.orchestrator->needsRestart());
    EXPECT_TRUE(h.logged("orchestrator: stream disconnected -> needsRestart"));
    h.settle();
    EXPECT_TRUE(h.takeEvents().empty());
}

// The first WireGuard apply goes straight from connecting to connected, with no wait for the
// engine. Generation 2 then picks a path. An identical configuration keeps the tunnel, a keepalive
// change updates the driver in place, and a DNS or allowed-IPs change updates the network in
// place. A failed update rebuilds with a fresh start, and an adapter that reports down gets a cold
// start even when nothing changed. Only the two rebuilding paths report events, both at generation
// 2.
TEST(Orchestrator, WireGuardFingerprintPaths) {
    struct Case {
        const char* name;
        void (*change)(WireGuardConfig&);
        bool adapterDown;
        bool updateFails;
        std::string log;
        std::vector<Event> events;
        int driverUpdates, networkUpdates, starts;
    };
    const Case cases[] = {
        {"unchanged",
         [](WireGuardConfig&) {},
         false,
         false,
         "orchestrator: wg config unchanged, keep tunnel",
         {},
         0,
         0,
         1},
        {"keepalive",
         [](WireGuardConfig& c) { c.persistentKeepalive = 25; },
         false,
         false,
         "orchestrator: wg hotDriver applied",
         {},
         1,
         0,
         1},
        {"dns",
         [](WireGuardConfig& c) {
             c.dnsServers = {{1, 1, 1, 1}};
         },
         false,
         false,
         "orchestrator: wg hotNetwork applied",
         {},
         0,
         1,
         1},
        {"allowed ips",
         [](WireGuardConfig& c) {
             c.allowedIps = {{{10, 1, 0, 0}, 16}};
         },
         false,
         false,
         "orchestrator: wg hotNetwork applied",
         {},
         0,
         1,
         1},
        {"failed update",
         [](WireGuardConfig& c) { c.persistentKeepalive = 25; },
         false,
         true,
         "orchestrator: wg hotDriver failed (SetConfiguration failed, err=87), rebuilding with "
         "the latest config",
         {{"connecting", 2, ""}, {"connected", 2, ""}},
         1,
         0,
         2},
        {"adapter down",
         [](WireGuardConfig&) {},
         true,
         false,
         "orchestrator: wg cold start",
         {{"connecting", 2, ""}, {"connected", 2, ""}},
         0,
         0,
         2},
    };
    for (const auto& c : cases) {
        Harness h;
        std::string error;
        ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 1, &error));
        h.settle();
        EXPECT_EQ(h.takeEvents(),
                  (std::vector<Event>{{"connecting", 1, ""}, {"connected", 1, ""}}));
        h.wg->up = !c.adapterDown;
        h.wg->updateResult = !c.updateFails;
        WireGuardConfig next = wgConfig();
        c.change(next);
        ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(next, 2, &error));
        h.settle();
        EXPECT_TRUE(h.logged(c.log)) << c.name;
        EXPECT_EQ(h.takeEvents(), c.events) << c.name;
        EXPECT_EQ(h.wg->driverUpdates, c.driverUpdates) << c.name;
        EXPECT_EQ(h.wg->networkUpdates, c.networkUpdates) << c.name;
        EXPECT_EQ(h.wg->starts, c.starts) << c.name;
    }
}

// The failed reason is the engine's error, or tunnelStartFailed when it gives none; the log line
// carries the engine's text even when it is empty, and no retry is armed.
TEST(Orchestrator, WireGuardStartFailures) {
    for (const std::string& error : {std::string("wireguardApiMissing"), std::string()}) {
        Harness h;
        h.wg->startResult = false;
        h.wg->startError = error;
        std::string out;
        ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 1, &out));
        h.settle();
        const std::string reason = error.empty() ? "tunnelStartFailed" : error;
        EXPECT_EQ(h.takeEvents(),
                  (std::vector<Event>{{"connecting", 1, ""}, {"failed", 1, reason}}));
        EXPECT_TRUE(h.logged("orchestrator: wg start failed: " + error));
        EXPECT_FALSE(h.logged("orchestrator: schedule session retry #1 in 2000ms"));
    }
}

// Applying the other provider stops the running engine's adapter. Afterwards no SSH configuration
// is active, so even the original one rebuilds with a second start. The counters then come from
// the SSH fake (111), not the WireGuard one (333).
TEST(Orchestrator, SwitchingProviderStopsTheOtherEngine) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    std::string error;
    ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 2, &error));
    h.settle();
    EXPECT_FALSE(h.ssh->hasAdapter());
    EXPECT_TRUE(h.wg->hasAdapter());
    h.apply(sshConfig(), 3);  // nothing active any more: a rebuild
    h.settle();
    EXPECT_FALSE(h.wg->hasAdapter());
    EXPECT_TRUE(h.ssh->hasAdapter());
    EXPECT_EQ(h.ssh->starts, 2);
    EXPECT_EQ(h.orchestrator->rxBytes(), 111u);
    EXPECT_EQ(
        h.takeEvents(),
        (std::vector<Event>{{"connecting", 2, ""}, {"connected", 2, ""}, {"connecting", 3, ""}}));
}

// Waits until the retry is armed and the retry thread is timing it.
void waitForTimer(Harness& h, int attempt, int delayMs) {
    // The schedule line alone does not show that the retry thread is timing the retry. Waiting for
    // two more clock slices than were counted here does, so later clock advances count toward this
    // retry's deadline.
    const std::string line = "orchestrator: schedule session retry #" + std::to_string(attempt) +
                             " in " + std::to_string(delayMs) + "ms";
    ASSERT_TRUE(h.waitLogged(line)) << line;
    const uint64_t slices = h.clock->slices();
    ASSERT_TRUE(eventually([&] { return h.clock->slices() > slices + 1; }));
}

// Fails the current session and waits until the retry thread is timing the armed retry.
void failAndWaitForTimer(Harness& h, int attempt, int delayMs) {
    h.ssh->fail("ssh engine: session failed");
    waitForTimer(h, attempt, delayMs);
}

// Each failed retry doubles the delay from 2000 ms, and 2000, 4000, 8000 and 16000 give 32000,
// which is capped to 30000. Each retry fires only when the manual clock reaches its deadline.
TEST(Orchestrator, RetriesBackOffToThirtySecondsAndFireOnlyAtTheirDeadline) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    h.ssh->restartResult = false;
    h.ssh->fail("ssh engine: session failed");
    const int delays[] = {2000, 4000, 8000, 16000, 30000, 30000};
    for (int i = 0; i < 6; ++i) {
        const std::string line = "orchestrator: schedule session retry #" + std::to_string(i + 1) +
                                 " in " + std::to_string(delays[i]) + "ms";
        ASSERT_TRUE(h.waitLogged(line)) << line;
        const uint64_t slices = h.clock->slices();
        ASSERT_TRUE(eventually([&] { return h.clock->slices() > slices + 1; }));
        const int restarts = h.ssh->restarts;
        // One millisecond short of the deadline plus 20 ms of real time, many clock slices, must
        // leave restarts unchanged; the last millisecond fires the retry.
        h.clock->advance(delays[i] - 1);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(h.ssh->restarts, restarts) << "retry " << i + 1 << " fired early";
        h.clock->advance(1);
        ASSERT_TRUE(eventually([&] { return h.ssh->restarts == restarts + 1; }));
    }
    // Only the first three events are fixed: the engine's failure, then the first retry's
    // reconnecting and its sessionRetryFailed.
    const auto events = h.takeEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], (Event{"failed", 1, "ssh engine: session failed"}));
    EXPECT_EQ(events[1], (Event{"reconnecting", 1, ""}));
    EXPECT_EQ(events[2], (Event{"failed", 1, "sessionRetryFailed"}));
}

// Two failures arm retries #1 at 2000 ms and #2 at 4000 ms. Each reset drops the armed retry, so
// 20000 ms of clock fires nothing, and the next failure schedules #1 at 2000 ms again. An apply
// and a path change each restart the session once themselves; connected restarts nothing.
TEST(Orchestrator, ConnectedApplyAndPathChangeResetTheBackoff) {
    struct Case {
        const char* name;
        void (*reset)(Harness&);
        int restarts;  // the session restarts the reset itself makes
    };
    const Case cases[] = {
        {"connected", [](Harness& h) { h.ssh->connected(); }, 0},
        // The failures set needsRestart, so the same configuration restarts the session.
        {"apply",
         [](Harness& h) {
             std::string error;
             ASSERT_TRUE(h.orchestrator->applyConfig(sshConfig(), 1, &error));
         },
         1},
        {"path change",
         [](Harness& h) {
             h.path->report({"eth1", h.path->sequence.load()});
         },
         1},
    };
    for (const auto& c : cases) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        failAndWaitForTimer(h, 1, 2000);
        h.ssh->fail("ssh engine: session failed");
        ASSERT_TRUE(h.waitLogged("orchestrator: schedule session retry #2 in 4000ms"));
        const int restarts = h.ssh->restarts;
        c.reset(h);
        h.settle();
        // The armed retries were dropped: moving the clock past both deadlines fires nothing.
        h.clock->advance(10000);
        std::this_thread::sleep_for(20ms);
        h.settle();
        EXPECT_EQ(h.ssh->restarts, restarts + c.restarts) << c.name;
        const int after = h.ssh->restarts;
        h.clock->advance(10000);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(h.ssh->restarts, after) << c.name;
        failAndWaitForTimer(h, 1, 2000);
        EXPECT_EQ(h.countLogged("orchestrator: schedule session retry #1 in 2000ms"), 2) << c.name;
    }
}

// A failure reported while the restart is held carries the replaced session's id and is skipped,
// and the restart's reconnecting is the only event. A path report whose sequence predates
// setExcludedInterface is skipped as well.
TEST(Orchestrator, StaleFailuresPathEventsAndRetriesAreDropped) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    // A failure captured before a session restart belongs to the replaced session.
    h.ssh->restartGate.close();
    OnlineConfig next = sshConfig();
    next.endpoint = "198.51.100.9";
    h.apply(next, 2);
    ASSERT_TRUE(h.ssh->restartGate.waitEntered());
    h.ssh->fail("ssh engine: old session failed");
    h.ssh->restartGate.open();
    h.settle();
    EXPECT_TRUE(
        h.logged("orchestrator: skip stale engine failure error=ssh engine: old session failed"));
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"reconnecting", 2, ""}}));

    // A path report computed before the excluded interface changed is stale.
    const uint64_t old = h.path->sequence.load();
    h.path->setExcludedInterface(platform::Luid{78});
    const int restarts = h.ssh->restarts;
    h.path->report({"eth0 old", old});
    h.settle();
    EXPECT_EQ(h.ssh->restarts, restarts);
    // Two current reports each restart the session.
    h.path->report({"eth1", h.path->sequence.load()});
    h.path->report({"eth2", h.path->sequence.load()});
    h.settle();
    EXPECT_EQ(h.ssh->restarts, restarts + 2);
    // Each current path report also calls the WireGuard engine's MTU refresh, although SSH is the
    // active tunnel here.
    EXPECT_EQ(h.wg->mtuRefreshes, 2);
    EXPECT_TRUE(h.logged("orchestrator: physical path changed, restart ssh session"));

    // A retry cancelled while it waits never runs.
    failAndWaitForTimer(h, 1, 2000);
    std::string error;
    // Generation 3 carries the configuration of generation 2 and cancels the retry the failure
    // just armed; 5000 ms later, well past its 2000 ms deadline, the retry has not run.
    ASSERT_TRUE(h.orchestrator->applyConfig(next, 3, &error));
    h.settle();
    const int beforeFire = h.ssh->restarts;
    h.clock->advance(5000);
    std::this_thread::sleep_for(20ms);
    h.settle();
    EXPECT_EQ(h.ssh->restarts, beforeFire);
    EXPECT_FALSE(h.logged("orchestrator: run sessionRetry"));
}

// A connected report carrying the id from before the restart is skipped and leaves the state at
// reconnecting; only a report with the new session's id moves it to connected.
TEST(Orchestrator, AConnectedReportOfAReplacedSessionIsDropped) {
    Harness h;
    h.connectSsh(sshConfig(), 1);
    const uint64_t replaced = h.ssh->session.load();
    OnlineConfig next = sshConfig();
    next.endpoint = "198.51.100.9";
    h.apply(next, 2);
    h.settle();
    EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"reconnecting", 2, ""}}));
    h.ssh->connectedSession(replaced);
    h.settle();
    EXPECT_TRUE(h.logged("orchestrator: skip stale engine connected"));
    EXPECT_EQ(h.orchestrator->state(), "reconnecting");
    EXPECT_TRUE(h.takeEvents().empty());
    h.ssh->connected();
    EXPECT_TRUE(eventually([&] { return h.orchestrator->state() == "connected"; }));
}

TEST(Orchestrator, ASessionThatFailsBeforeItsCallReturnsCountsForThatSession) {
    struct Case {
        const char* name;
        bool restart;  // a session restart over a connected tunnel, else the first start
        bool callSucceeds;
        std::vector<Event> events;
        bool armsRetry;
    };
    // With failInsideCall the engine reports a failure of the new session before start or restart
    // returns. When the call succeeds, that report is handled after the apply: failed with the
    // engine's error and retry #1 armed. When the call fails, the call's own failure is reported
    // and the engine's report is skipped as stale. A failed first start arms no retry, while a
    // failed restart arms one. No case reaches retry #2.
    const Case cases[] = {
        {"start", false, true, {{"connecting", 1, ""}, {"failed", 1, "ssh engine: refused"}}, true},
        {"restart",
         true,
         true,
         {{"reconnecting", 2, ""}, {"failed", 2, "ssh engine: refused"}},
         true},
        // The failed call is the one reaction; the report of its session is not a second one.
        {"start that fails",
         false,
         false,
         {{"connecting", 1, ""}, {"failed", 1, "tunnelStartFailed"}},
         false},
        {"restart that fails",
         true,
         false,
         {{"reconnecting", 2, ""}, {"failed", 2, "sessionRestartFailed"}},
         true},
    };
    for (const auto& c : cases) {
        Harness h;
        OnlineConfig config = sshConfig();
        if (c.restart) {
            h.connectSsh(config, 1);
            config.endpoint = "198.51.100.9";
        }
        h.ssh->startResult = c.callSucceeds;
        h.ssh->restartResult = c.callSucceeds;
        h.ssh->failInsideCall = true;
        h.apply(config, c.restart ? 2 : 1);
        // The first settle may be queued while the apply still runs, ahead of the failure its
        // call reports; once it has run, the second is queued behind that report.
        h.settle();
        h.settle();
        EXPECT_EQ(h.takeEvents(), c.events) << c.name;
        EXPECT_EQ(h.orchestrator->lastError(), c.events.back().reason) << c.name;
        EXPECT_EQ(h.logged("orchestrator: skip stale engine failure error=ssh engine: refused"),
                  !c.callSucceeds)
            << c.name;
        EXPECT_EQ(h.countLogged("orchestrator: schedule session retry #1 in 2000ms"),
                  c.armsRetry ? 1 : 0)
            << c.name;
        EXPECT_FALSE(h.logged("orchestrator: schedule session retry #2 in 4000ms")) << c.name;
        // The apply's commit ran after the failure was reported; the failed session still has
        // to be restarted by the next apply of the same configuration.
        EXPECT_TRUE(h.orchestrator->needsRestart()) << c.name;
    }
}

// A failed session restart keeps the adapter and the configuration that failed, whether it came
// from a new endpoint, an endpoint plus DNS change, or a path change. It reports failed with a
// reason naming that path and arms retry #1. When the retry fires it restarts that same
// configuration: the new endpoint, or the original one after a path change.
TEST(Orchestrator, AFailedSessionRestartKeepsTheConfigAndArmsARetryThatUsesIt) {
    struct Case {
        const char* reason;
        void (*change)(OnlineConfig&);  // applied as generation 2; null: a path change instead
        std::string log;
        std::string retryHost;
    };
    const Case cases[] = {
        {"sessionRestartFailed", [](OnlineConfig& c) { c.endpoint = "198.51.100.9"; },
         "orchestrator: session restart failed, keep adapter", "198.51.100.9"},
        {"sessionRestartAfterNetworkReapplyFailed",
         [](OnlineConfig& c) {
             c.endpoint = "198.51.100.9";
             c.dnsServers = "1.1.1.1";
         },
         "orchestrator: session restart after network reapply failed, keep adapter",
         "198.51.100.9"},
        {"physicalPathRestartFailed", nullptr,
         "orchestrator: physical path changed, restart ssh session", "203.0.113.7"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        h.ssh->restartResult = false;
        uint64_t gen = 1;
        if (c.change) {
            OnlineConfig next = sshConfig();
            c.change(next);
            gen = 2;
            h.apply(next, gen);
        } else {
            h.path->report({"eth1", h.path->sequence.load()});
        }
        waitForTimer(h, 1, 2000);
        h.settle();
        EXPECT_TRUE(h.logged(c.log)) << c.reason;
        EXPECT_EQ(h.takeEvents(),
                  (std::vector<Event>{{"reconnecting", gen, ""}, {"failed", gen, c.reason}}))
            << c.reason;
        EXPECT_TRUE(h.orchestrator->needsRestart()) << c.reason;
        // The retry restarts the configuration that failed.
        h.ssh->restartResult = true;
        h.clock->advance(2000);
        ASSERT_TRUE(h.waitLogged("orchestrator: run sessionRetry")) << c.reason;
        h.settle();
        EXPECT_EQ(h.ssh->lastSession().host, c.retryHost) << c.reason;
        EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"reconnecting", gen, ""}})) << c.reason;
    }
}

// Neither a failure after a stop, which leaves no active configuration, nor one reported while
// shutdown is under way arms a retry. Both are still reported as failed with the engine's error,
// not skipped as stale.
TEST(Orchestrator, AFailureWithoutActiveConfigOrWhileShuttingDownArmsNoRetry) {
    struct Case {
        const char* name;
        void (*failure)(Harness&);
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"after a stop",
         [](Harness& h) {
             h.orchestrator->stop("reconnect");
             ASSERT_TRUE(h.waitLogged("orchestrator: stopped reason=reconnect"));
             h.takeEvents();
             h.ssh->fail("ssh engine: session failed");
             h.settle();
         },
         {{"failed", 1, "ssh engine: session failed"}}},
        // The failure is queued behind a path change's restart; shutdown begins meanwhile.
        {"during shutdown",
         [](Harness& h) {
             h.ssh->restartGate.close();
             h.ssh->failInsideCall = true;
             h.path->report({"eth1", h.path->sequence.load()});
             ASSERT_TRUE(h.ssh->restartGate.waitEntered());
             std::thread shutdown([&] { h.orchestrator->shutdown(); });
             // The path monitor's first stop shows that shutdown has begun while the restart is
             // still held; only then is the restart released, so its inside-call failure arrives
             // during shutdown.
             const bool stopping = eventually([&] { return h.path->stops.load() == 1; });
             h.ssh->restartGate.open();
             shutdown.join();
             ASSERT_TRUE(stopping);
         },
         {{"reconnecting", 1, ""}, {"failed", 1, "ssh engine: refused"}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        c.failure(h);
        EXPECT_EQ(h.takeEvents(), c.events) << c.name;
        EXPECT_FALSE(
            h.logged("orchestrator: skip stale engine failure error=" + c.events.back().reason))
            << c.name;
        const auto lines = h.log.lines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
            // rfind at position 0 matches any line starting with the prefix, whatever retry number
            // and delay follow.
            return l.rfind("orchestrator: schedule session retry", 0) == 0;
        })) << c.name;
    }
}

// Only a connected event, an apply, a stop or a path change resets the backoff.
TEST(Orchestrator, ARestartThatSucceedsButFailsAgainContinuesTheBackoff) {
    // A retry's restart may succeed and its session then fail again, either after the call (false)
    // or inside it (true). Either way the backoff goes on, #2 at 4000 ms and #3 at 8000 ms,
    // instead of starting over at 2000. Each fired retry adds reconnecting then failed.
    for (const bool insideCall : {false, true}) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        failAndWaitForTimer(h, 1, 2000);
        h.ssh->failInsideCall = insideCall;
        const std::string again = insideCall ? "ssh engine: refused" : "ssh engine: session failed";
        const int delays[] = {2000, 4000, 8000};
        for (int i = 0; i < 2; ++i) {
            h.clock->advance(delays[i]);
            ASSERT_TRUE(h.waitLogged("orchestrator: run sessionRetry", i + 1));
            h.settle();  // the restart has returned
            if (!insideCall) {
                h.ssh->fail(again);
            }
            const std::string next = "orchestrator: schedule session retry #" +
                                     std::to_string(i + 2) + " in " +
                                     std::to_string(delays[i + 1]) + "ms";
            ASSERT_TRUE(h.waitLogged(next)) << next << (insideCall ? " inside" : " after");
            const uint64_t slices = h.clock->slices();
            ASSERT_TRUE(eventually([&] { return h.clock->slices() > slices + 1; }));
        }
        EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"failed", 1, "ssh engine: session failed"},
                                                      {"reconnecting", 1, ""},
                                                      {"failed", 1, again},
                                                      {"reconnecting", 1, ""},
                                                      {"failed", 1, again}}));
        EXPECT_EQ(h.ssh->restarts, 2);
    }
}

// Under WireGuard a current path report refreshes the MTU and moves the bypass routes, with no
// session restart and no event. The WireGuard adapter's LUID 88 is the interface excluded from
// path reports.
TEST(Orchestrator, PathChangeUnderWireGuardMovesItsBypassRoutesAndRefreshesTheMtu) {
    Harness h;
    std::string error;
    ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 1, &error));
    h.settle();
    h.takeEvents();
    // The tunnel's own adapter is kept out of the physical path.
    EXPECT_EQ(h.path->excluded, 88u);
    h.path->report({"eth1", h.path->sequence.load()});
    h.settle();
    EXPECT_EQ(h.wg->mtuRefreshes, 1);
    EXPECT_EQ(h.wg->bypassRefreshes, 1);
    EXPECT_EQ(h.ssh->restarts, 0);
    EXPECT_TRUE(h.takeEvents().empty());
    // Without a WireGuard tunnel there is nothing to move.
    h.orchestrator->stop("ipc");
    h.settle();
    h.path->report({"eth2", h.path->sequence.load()});
    h.settle();
    EXPECT_EQ(h.wg->bypassRefreshes, 1);
}

// Connects a WireGuard tunnel and leaves it "connected" with no events pending.
void connectWireGuard(Harness& h) {
    std::string error;
    ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 1, &error));
    h.settle();
    // WireGuard reports connected within the apply task, so one settle is enough to reach it.
    ASSERT_EQ(h.orchestrator->state(), "connected");
    h.takeEvents();
}

// Moves the clock one check period on and waits until the check has run.
void nextCheck(Harness& h) {
    const int checks = h.wg->checks;
    // 2000 ms of manual clock brings the next data-plane check due. The check runs on the watch
    // thread, and settle then waits for any task it queued.
    h.clock->advance(2000);
    ASSERT_TRUE(eventually([&] { return h.wg->checks > checks; }));
    h.settle();
}

// For each failure reason, a check that finds the failure reports failed with that reason, sets
// needsRestart and arms retry #1. The checks stop until the retry runs. A retry starts WireGuard
// afresh. Its backoff continues to #2 and #3 until a check has seen a handshake, after which the
// next failure schedules #1 at 2000 ms again.
TEST(Orchestrator, AFailedWireGuardDataPlaneFailsTheStateAndARetryStartsItAfresh) {
    for (const char* reason : {"adapter_down", "handshake_timeout"}) {
        SCOPED_TRACE(reason);
        Harness h;
        connectWireGuard(h);
        nextCheck(h);
        EXPECT_EQ(h.orchestrator->state(), "connected");

        h.wg->handshakeSeen = false;
        h.wg->failDataPlane(reason);
        nextCheck(h);
        EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"failed", 1, reason}}));
        EXPECT_TRUE(h.orchestrator->needsRestart());
        waitForTimer(h, 1, 2000);
        // The failed tunnel is not looked at again while it waits for its retry.
        const int checks = h.wg->checks;
        h.clock->advance(1999);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(h.wg->checks, checks);

        // The retry's cold start fails, and the next one succeeds.
        h.wg->startResult = false;
        h.clock->advance(1);
        ASSERT_TRUE(h.waitLogged("orchestrator: retry wireguard tunnel"));
        waitForTimer(h, 2, 4000);
        EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"reconnecting", 1, ""},
                                                      {"failed", 1, "sessionRetryFailed"}}));
        h.wg->startResult = true;
        // Cleared, so the fresh tunnel's first check finds no failure.
        h.wg->failDataPlane("");
        const int starts = h.wg->starts;
        h.clock->advance(4000);
        ASSERT_TRUE(h.waitLogged("orchestrator: retry wireguard tunnel", 2));
        h.settle();
        EXPECT_EQ(h.wg->starts, starts + 1);
        EXPECT_EQ(h.takeEvents(),
                  (std::vector<Event>{{"reconnecting", 1, ""}, {"connected", 1, ""}}));
        EXPECT_FALSE(h.orchestrator->needsRestart());

        // Until the server has answered the backoff goes on; after that it starts over.
        nextCheck(h);
        h.wg->failDataPlane(reason);
        nextCheck(h);
        waitForTimer(h, 3, 8000);
        h.wg->failDataPlane("");
        h.clock->advance(8000);
        ASSERT_TRUE(h.waitLogged("orchestrator: retry wireguard tunnel", 3));
        // The check after this, seeing a handshake, is what lets the next failure start the
        // backoff over at #1.
        h.wg->handshakeSeen = true;
        nextCheck(h);
        h.wg->failDataPlane(reason);
        nextCheck(h);
        waitForTimer(h, 1, 2000);
    }
}

// Once a data-plane check has failed the tunnel, even the identical configuration gets a cold
// start, not the unchanged path. A stop then ends both the checks and the armed retry: 10000 ms of
// clock runs neither, and the state stays stopped.
TEST(Orchestrator, AFailedWireGuardTunnelIsStartedAfreshByAnyApplyAndLeftAloneAfterAStop) {
    Harness h;
    connectWireGuard(h);
    h.wg->failDataPlane("handshake_timeout");
    nextCheck(h);
    h.wg->failDataPlane("");
    const int starts = h.wg->starts;
    // The same configuration again: not "unchanged", a cold start.
    std::string error;
    ASSERT_TRUE(h.orchestrator->applyWireGuardConfig(wgConfig(), 1, &error));
    h.settle();
    EXPECT_EQ(h.wg->starts, starts + 1);
    EXPECT_FALSE(h.logged("orchestrator: wg config unchanged, keep tunnel"));
    EXPECT_EQ(h.orchestrator->state(), "connected");

    // A stop ends the checks and any retry.
    h.wg->failDataPlane("adapter_down");
    nextCheck(h);
    ASSERT_TRUE(h.waitLogged("orchestrator: schedule session retry #1 in 2000ms"));
    h.orchestrator->stop("ipc");
    h.settle();
    const int checks = h.wg->checks;
    h.clock->advance(10000);
    std::this_thread::sleep_for(300ms);
    h.settle();
    EXPECT_EQ(h.wg->checks, checks);
    EXPECT_FALSE(h.logged("orchestrator: retry wireguard tunnel"));
    EXPECT_EQ(h.orchestrator->state(), "stopped");
}

// Every reason goes through stopping and stopped, cancels the armed retry, clears the excluded
// interface and keeps lastError. Only user and clientGone call the shutdown callback. Every reason
// except reconnect, the empty one included, discards the SSH key pair, so the public key changes.
// A connected report afterwards finds no active configuration, and the retry never runs.
TEST(Orchestrator, StopReasons) {
    struct Case {
        std::string reason;
        int shutdowns;
        int keyDiscards;
    };
    const Case cases[] = {
        {"user", 1, 1}, {"clientGone", 1, 1}, {"reconnect", 0, 0}, {"ipc", 0, 1}, {"", 0, 1}};
    for (const auto& c : cases) {
        Harness h;
        h.connectSsh(sshConfig(), 1);
        h.ssh->fail("ssh engine: session failed");  // arms a retry that stop must cancel
        ASSERT_TRUE(h.waitLogged("orchestrator: schedule session retry #1 in 2000ms"));
        h.takeEvents();
        const std::string key = h.orchestrator->publicKey();
        h.orchestrator->stop(c.reason);
        ASSERT_TRUE(h.waitLogged("orchestrator: stopped reason=" + c.reason));
        EXPECT_EQ(h.takeEvents(), (std::vector<Event>{{"stopping", 1, ""}, {"stopped", 1, ""}}))
            << c.reason;
        EXPECT_EQ(h.shutdowns, c.shutdowns) << c.reason;
        EXPECT_EQ(h.logged("orchestrator: idle after user stop, shutting down service"),
                  c.shutdowns == 1);
        EXPECT_EQ(h.ssh->stopsDiscardingKeys, c.keyDiscards) << c.reason;
        EXPECT_EQ(h.orchestrator->publicKey() == key, c.keyDiscards == 0) << c.reason;
        EXPECT_EQ(h.orchestrator->lastError(), "ssh engine: session failed");
        EXPECT_EQ(h.path->excluded, 0u);
        h.clock->advance(60000);
        h.ssh->connected();
        ASSERT_TRUE(h.waitLogged("orchestrator: connected event without active config"));
        EXPECT_FALSE(h.logged("orchestrator: run sessionRetry"));
    }
}

// Shutdown begins while the first start is held. The applies of 2 and 3 and the stop were queued
// behind it, and they still run once the gate opens, with 2 skipped as superseded. The opener
// waits 20 ms so that shutdown is called while the start is still held. A second shutdown stops
// the path monitor no further time.
TEST(Orchestrator, ShutdownDrainsTheQueueAndIsIdempotent) {
    Harness h;
    h.ssh->startGate.close();
    h.apply(sshConfig(), 1);
    ASSERT_TRUE(h.ssh->startGate.waitEntered());
    std::string error;
    OnlineConfig two = sshConfig();
    two.endpoint = "a";
    OnlineConfig three = sshConfig();
    three.endpoint = "b";
    ASSERT_TRUE(h.orchestrator->applyConfig(two, 2, &error));
    ASSERT_TRUE(h.orchestrator->applyConfig(three, 3, &error));
    h.orchestrator->stop("ipc");
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        h.ssh->startGate.open();
    });
    h.orchestrator->shutdown();
    opener.join();
    EXPECT_TRUE(h.logged("orchestrator: skip superseded apply gen=2 current=3"));
    EXPECT_TRUE(h.logged("orchestrator: stopped reason=ipc"));
    EXPECT_EQ(h.path->stops, 1);
    h.orchestrator->shutdown();
    EXPECT_EQ(h.path->stops, 1);
}

// A path monitor whose start fails is logged once, and an SSH tunnel still connects without it.
TEST(Orchestrator, AMonitorThatDoesNotStartIsReportedOnce) {
    Harness h(false);
    EXPECT_EQ(h.countLogged("orchestrator: physical path monitor unavailable, ssh recovery falls "
                            "back to retry backoff"),
              1);
    h.connectSsh(sshConfig(), 1);
    EXPECT_EQ(h.orchestrator->state(), "connected");
}

}  // namespace
}  // namespace tarvo::tunnel
