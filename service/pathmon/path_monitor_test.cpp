/*
 * Drives PathMonitor against the in-memory SimIpStack with a hand-moved clock, so debounce and
 * poll timing are exact. ManualClock waits in 1 ms real-time slices, and its settle() blocks until
 * the worker has rechecked its predicate after every earlier step. Harness collects the monitor's
 * log lines and reports in locked vectors, and it counts route-table reads as computations. The
 * snapshot cases run no worker and read the chosen path from a resync's log line. The other tests
 * start the worker and step through changes with changeAndSettle().
 */
#include "service/pathmon/path_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/sim/sim_ip_stack.h"

namespace tarvo::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::Luid;
using platform::sim::SimIpStack;
using Op = SimIpStack::Op;

// LUIDs known to the sim stack; the interface index each one gets is set in Harness or in the test
// that adds it.
constexpr uint64_t kEthernet = 1;  // ifIndex 3
constexpr uint64_t kWifi = 2;      // ifIndex 5
constexpr uint64_t kTunnel = 100;  // ifIndex 7

// The descriptions the monitor builds for the Ethernet and Wi-Fi default routes these tests add.
const std::string kEthernetPath = "if=3 gw=192.168.1.1 mtu=1500";
const std::string kWifiPath = "if=5 gw=10.0.0.1 mtu=1500";

// Time that only the test moves. The worker's waits look at it in slices of 1 ms of real time;
// settle() returns once the worker has looked at everything done before the call and is waiting
// again, so each step of a test sees the worker at rest.
class ManualClock final : public PathMonitorClock {
  public:
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        // The deadline is fixed in manual time on entry, so only advance() can end the wait by
        // timeout.
        const int64_t deadline = nowMs_.load() + timeout.count();
        for (;;) {
            // Read before the checks: a park under this epoch saw all that preceded it.
            const uint64_t epoch = epoch_.load();
            const bool finished = done();
            // Returning records parked false, so settle() never takes a worker that is between two
            // waits for one at rest.
            if (finished || nowMs_.load() >= deadline) {
                park(false, epoch);
                return finished;
            }
            park(true, epoch);
            // The real 1 ms wait lets notify_all from onChange or stop cut it short, and it limits
            // how long after advance() the predicate goes unchecked.
            cv.wait_for(lock, 1ms);
        }
    }

    // Does not wake the worker; the worker notices the new time at the end of its current 1 ms
    // slice.
    void advance(std::chrono::milliseconds by) { nowMs_ += by.count(); }

    // Bumps the epoch, then waits for a park that both waits and carries that epoch. Because the
    // epoch is read before done(), such a park shows that a full check came after this call.
    // Returns false after 10 s of real time, which the tests assert against.
    bool settle() {
        std::unique_lock lock(mutex_);
        const uint64_t want = ++epoch_;
        return parkedCondition_.wait_for(lock, 10s,
                                         [&] { return parked_ && parkedEpoch_ == want; });
    }

  private:
    void park(bool parked, uint64_t epoch) {
        {
            std::lock_guard lock(mutex_);
            parked_ = parked;
            parkedEpoch_ = epoch;
        }
        parkedCondition_.notify_all();
    }

    // Atomic because the test thread moves it while the worker reads it.
    std::atomic<int64_t> nowMs_{0};
    std::atomic<uint64_t> epoch_{0};
    std::mutex mutex_;
    std::condition_variable parkedCondition_;
    // Both guarded by mutex_ and written together by park().
    bool parked_ = false;
    uint64_t parkedEpoch_ = 0;
};

// A monitor over the in-memory stack with a hand-moved clock. Ethernet (LUID 1, ifIndex 3) has
// the default route via 192.168.1.1 at metric 25; Wi-Fi (LUID 2, ifIndex 5) has none yet.
struct Harness {
    SimIpStack stack;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<PhysicalPathSnapshot> reports;
    // The worker reads this without a lock, so it is set only before start().
    std::function<void(const PhysicalPathSnapshot&)> onReport;  // set before start
    // Declared last, so it is destroyed first: its destructor's stop() joins the worker while the
    // stack, clock and vectors still exist.
    PathMonitor monitor{[this](const std::string& text) {
                            std::lock_guard lock(mutex);
                            lines.push_back(text);
                        },
                        stack,
                        [this](const PhysicalPathSnapshot& snapshot) {
                            {
                                std::lock_guard lock(mutex);
                                reports.push_back(snapshot);
                            }
                            if (onReport) {
                                onReport(snapshot);
                            }
                        },
                        clock};

    // At start Ethernet holds the only default route; Wi-Fi is present with no route.
    Harness() {
        stack.addInterface(kEthernet, 3);
        stack.addInterface(kWifi, 5);
        stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
    }

    void start() {
        ASSERT_TRUE(monitor.start());
        // Returns once the worker has done its first resync and is parked in the poll wait.
        ASSERT_TRUE(clock->settle());
    }
    // Makes a change, lets the worker see it, then lets the quiet period pass.
    void changeAndSettle(const std::function<void()>& change) {
        // The first settle makes sure the worker has seen the bump and entered the debounce wait.
        // Advancing then ends the quiet period, and the second settle returns after the
        // computation, with the worker waiting again.
        change();
        ASSERT_TRUE(clock->settle());
        clock->advance(kPathDebounce);
        ASSERT_TRUE(clock->settle());
    }
    // Every computeSnapshot reads the route table once, so this counts resyncs as well as change
    // computations.
    int computations() { return stack.calls(Op::getRouteTable); }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::string lastLine() {
        std::lock_guard lock(mutex);
        return lines.empty() ? "" : lines.back();
    }
    int count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<PhysicalPathSnapshot> reported() {
        std::lock_guard lock(mutex);
        return reports;
    }
    void setInterfaceMetric(uint64_t luid, uint32_t metric) {
        // Only the IPv4 entry's metric changes, which is the one computeSnapshot reads.
        stack.updateInterface(luid, [&](SimIpStack::Interface& i) { i.ipv4->metric = metric; });
    }
};

// The path chosen, as the baseline resync logs it; no worker runs.
TEST(PathMonitorSnapshot, ChoosesTheCheapestUsableDefaultRoute) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setUp;
        std::string path;
    };
    const std::initializer_list<Case> cases = {
        {"interface metric plus route metric decides",
         [](Harness& h) {
             h.setInterfaceMetric(kEthernet, 10);  // 10 + 25
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 30);
         },
         kWifiPath},
        {"equal cost: the first row wins",
         [](Harness& h) { h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 25); }, kEthernetPath},
        {"equal cost, other table order",
         [](Harness& h) {
             // Re-adding Ethernet after Wi-Fi puts Wi-Fi first in the table, so at equal cost the
             // strict comparison keeps Wi-Fi.
             h.stack.removeRoutes(kEthernet);
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 25);
             h.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25);
         },
         kWifiPath},
        {"the sum does not wrap at 32 bits",
         [](Harness& h) {
             // In 64 bits 0xFFFFFFFF + 1 is 4294967296 and loses; added in 32 bits it would wrap
             // to 0 and win.
             h.setInterfaceMetric(kWifi, 0xFFFFFFFF);
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 1);
         },
         kEthernetPath},
        {"only default routes count",
         [](Harness& h) {
             h.stack.addRoute(kWifi, "0.0.0.0", 1, "10.0.0.1", 0);
             h.stack.addRoute(kWifi, "10.0.0.0", 8, "0.0.0.0", 0);
         },
         kEthernetPath},
        {"a disconnected interface is ignored",
         [](Harness& h) {
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 0);
             h.stack.updateInterface(kWifi, [](SimIpStack::Interface& i) {
                 i.operStatus = platform::kIfOperStatusDown;
             });
         },
         kEthernetPath},
        {"an unreadable interface is kept with metric 0 and MTU 0",
         [](Harness& h) {
             // With the read failing, Wi-Fi costs 0 + 10 and wins; readable, it would cost 50 + 10
             // = 60.
             h.setInterfaceMetric(kWifi, 50);  // 50 + 10 when readable
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 10);
             h.stack.fail(Op::getIpInterfaceV4, platform::kErrorNotFound, kWifi);
         },
         "if=5 gw=10.0.0.1 mtu=0"},
        {"an on-link default route",
         [](Harness& h) {
             h.stack.removeRoutes(kEthernet);
             h.stack.addRoute(kWifi, "0.0.0.0", 0, "0.0.0.0", 0);
         },
         "if=5 gw=0.0.0.0 mtu=1500"},
        {"no default route", [](Harness& h) { h.stack.removeRoutes(kEthernet); }, "(no path)"},
        {"the route table cannot be read",
         [](Harness& h) { h.stack.fail(Op::getRouteTable, platform::kErrorNotSupported); },
         "(no path)"},
    };
    for (const auto& c : cases) {
        // A fresh Harness per case, so no routes or injected failures carry over between cases.
        Harness h;
        c.setUp(h);
        // Clearing an exclusion that was never set still resyncs, which logs the choice without
        // starting the worker.
        h.monitor.clearExcludedInterface();  // a baseline resync
        EXPECT_EQ(h.lastLine(), "pathmon: baseline resync " + c.path) << c.name;
    }
}

TEST(PathMonitor, BurstOfNotificationsGivesOneComputationAfterTheQuietPeriod) {
    Harness h;
    h.start();
    const int before = h.computations();
    // Twenty notifications 5 ms apart; the default route moves to Wi-Fi within them.
    for (int i = 0; i < 20; ++i) {
        if (i > 0) {
            h.clock->advance(5ms);
        }
        if (i == 0) {
            h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 25);
        } else if (i == 1) {
            h.stack.removeRoutes(kEthernet);
        } else {
            h.stack.fireRouteChange();
        }
        ASSERT_TRUE(h.clock->settle());
    }
    // 249 ms after the last notification nothing has been computed; 1 ms more completes the 250 ms
    // quiet period and gives exactly one read.
    h.clock->advance(kPathDebounce - 1ms);
    ASSERT_TRUE(h.clock->settle());
    EXPECT_EQ(h.computations(), before);
    h.clock->advance(1ms);
    ASSERT_TRUE(h.clock->settle());
    EXPECT_EQ(h.computations(), before + 1);
    // The poll alone computes nothing.
    for (int i = 0; i < 4; ++i) {
        // Four poll timeouts pass with no notification, so the worker only loops.
        h.clock->advance(kPathPollInterval);
        ASSERT_TRUE(h.clock->settle());
    }
    EXPECT_EQ(h.computations(), before + 1);

    const auto reports = h.reported();
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_TRUE(r.hasPath);
    EXPECT_EQ(r.interfaceLuid, Luid{kWifi});
    EXPECT_EQ(r.interfaceIndex, 5u);
    EXPECT_EQ(platform::formatIpv4(r.nextHop), "10.0.0.1");
    EXPECT_EQ(r.mtu, 1500u);
    EXPECT_EQ(r.description, kWifiPath);
    // The report carries the current baseline, which is 1 from the resync at start.
    EXPECT_EQ(r.baselineSequence, h.monitor.baselineSequence());
    EXPECT_EQ(h.count("pathmon: path changed old=" + kEthernetPath + " new=" + kWifiPath), 1);
}

TEST(PathMonitor, LostPathCallsNothingAndItsReturnIsReportedFromNone) {
    Harness h;
    h.start();
    // Once Ethernet's route is gone there is no path: this is logged, and the callback is not
    // called.
    h.changeAndSettle([&] { h.stack.removeRoutes(kEthernet); });
    EXPECT_EQ(h.lastLine(), "pathmon: path lost, defer restart");
    EXPECT_TRUE(h.reported().empty());

    h.changeAndSettle([&] { h.stack.addRoute(kEthernet, "0.0.0.0", 0, "192.168.1.1", 25); });
    // The stored description was empty, so the returning path is logged against (none).
    EXPECT_EQ(h.lastLine(), "pathmon: path changed old=(none) new=" + kEthernetPath);
    ASSERT_EQ(h.reported().size(), 1u);
    EXPECT_EQ(h.reported()[0].description, kEthernetPath);
}

TEST(PathMonitor, MtuChangeAloneIsReported) {
    Harness h;
    h.start();
    const int before = h.computations();
    // A notification with nothing changed still costs one computation, but the same description
    // gives no report.
    h.changeAndSettle([&] { h.stack.fireInterfaceChange(); });
    EXPECT_EQ(h.computations(), before + 1);
    EXPECT_TRUE(h.reported().empty()) << "nothing changed";

    // Only the MTU differs, yet it is part of the description, so this counts as a path change.
    h.changeAndSettle([&] {
        h.stack.updateInterface(kEthernet, [](SimIpStack::Interface& i) { i.ipv4->nlMtu = 1400; });
    });
    EXPECT_EQ(h.lastLine(),
              "pathmon: path changed old=" + kEthernetPath + " new=if=3 gw=192.168.1.1 mtu=1400");
    ASSERT_EQ(h.reported().size(), 1u);
    EXPECT_EQ(h.reported()[0].mtu, 1400u);
}

TEST(PathMonitor, ExcludedTunnelIsNeverThePathAndResyncMakesEarlierReportsStale) {
    Harness h;
    // The tunnel is added up, as a virtual interface with MTU 1400, before start, so the first
    // resync already knows it.
    h.stack.addInterface(kTunnel, 7, platform::kIfTypePropVirtual, platform::kIfOperStatusUp, 1400);
    h.start();
    EXPECT_EQ(h.monitor.baselineSequence(), 1u);

    // The tunnel's route is the cheapest; before the exclusion it is taken for the path.
    h.changeAndSettle([&] { h.stack.addRoute(kTunnel, "0.0.0.0", 0, "0.0.0.0", 0); });
    ASSERT_EQ(h.reported().size(), 1u);
    const PhysicalPathSnapshot early = h.reported()[0];
    EXPECT_EQ(early.description, "if=7 gw=0.0.0.0 mtu=1400");
    EXPECT_EQ(early.baselineSequence, 1u);

    // The resync falls back to Ethernet and moves the baseline from 1 to 2, so a receiver
    // comparing sequences drops the earlier report.
    h.monitor.setExcludedInterface(Luid{kTunnel});
    EXPECT_EQ(h.lastLine(), "pathmon: baseline resync " + kEthernetPath);
    EXPECT_EQ(h.monitor.baselineSequence(), 2u);
    EXPECT_NE(early.baselineSequence, h.monitor.baselineSequence()) << "a receiver skips it";

    // Churn on the tunnel reports nothing; with Ethernet gone there is no path at all.
    h.changeAndSettle([&] {
        // While the tunnel is excluded, none of its churn changes Ethernet's description, so
        // nothing is reported.
        h.stack.removeRoutes(kTunnel);
        h.stack.addRoute(kTunnel, "0.0.0.0", 0, "0.0.0.0", 0);
        h.stack.updateInterface(kTunnel, [](SimIpStack::Interface& i) { i.ipv4->nlMtu = 1300; });
    });
    EXPECT_EQ(h.reported().size(), 1u);
    // With the tunnel excluded, removing Ethernet leaves no usable row at all.
    h.changeAndSettle([&] { h.stack.removeRoutes(kEthernet); });
    EXPECT_EQ(h.lastLine(), "pathmon: path lost, defer restart");
    EXPECT_EQ(h.reported().size(), 1u);

    // Clearing brings the tunnel back, with the MTU of 1300 set while it was excluded; the
    // sequence moves to 3, and a resync logs but never calls back.
    h.monitor.clearExcludedInterface();
    EXPECT_EQ(h.lastLine(), "pathmon: baseline resync if=7 gw=0.0.0.0 mtu=1300");
    EXPECT_EQ(h.monitor.baselineSequence(), 3u);
}

TEST(PathMonitor, CallbackRunsWithoutMonitorLocks) {
    Harness h;
    // Re-entering through the state lock deadlocks if the callback runs under it.
    h.onReport = [&](const PhysicalPathSnapshot& s) {
        // Excluding the reported Wi-Fi makes the resync fall back to Ethernet, so the log ends
        // with the change line followed by that resync.
        h.monitor.setExcludedInterface(s.interfaceLuid);
    };
    h.start();
    h.changeAndSettle([&] { h.stack.addRoute(kWifi, "0.0.0.0", 0, "10.0.0.1", 5); });
    const auto lines = h.log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "pathmon: path changed old=" + kEthernetPath + " new=" + kWifiPath);
    EXPECT_EQ(lines.back(), "pathmon: baseline resync " + kEthernetPath);
}

TEST(PathMonitor, RegistrationFailureIsLoggedAndLeavesItStopped) {
    struct Case {
        Op op;
        std::string line;
    };
    for (const auto& c : std::initializer_list<Case>{
             {Op::notifyRouteChanges, "pathmon: NotifyRouteChange2 failed err=5"},
             {Op::notifyInterfaceChanges, "pathmon: NotifyIpInterfaceChange failed err=5"}}) {
        Harness h;
        // The injected failure's code appears in the only log line, and zero route-table reads
        // show that no worker ran.
        h.stack.fail(c.op, platform::kErrorAccessDenied);
        EXPECT_FALSE(h.monitor.start());
        EXPECT_EQ(h.log(), std::vector<std::string>{c.line});
        EXPECT_EQ(h.computations(), 0);

        // With the failure code set to 0 the registration succeeds, and the same monitor starts,
        // which shows the failed start left running_ cleared.
        h.stack.fail(c.op, 0);
        h.start();
        EXPECT_EQ(h.count("pathmon: started"), 1) << c.line;
    }
}

TEST(PathMonitor, StartAndStopAreIdempotent) {
    Harness h;
    h.start();
    // A second start logs nothing and does no resync; a second stop also logs nothing, and a
    // restart resyncs again.
    EXPECT_TRUE(h.monitor.start());
    EXPECT_EQ(h.count("pathmon: started"), 1);
    EXPECT_EQ(h.count("pathmon: baseline resync " + kEthernetPath), 1);
    h.monitor.stop();
    h.monitor.stop();
    EXPECT_EQ(h.count("pathmon: stopped"), 1);
    // And it can run again.
    h.start();
    EXPECT_EQ(h.count("pathmon: started"), 2);
    EXPECT_EQ(h.count("pathmon: baseline resync " + kEthernetPath), 2);
}

}  // namespace
}  // namespace tarvo::tunnel
