/*
 * Tracks the cheapest connected IPv4 default route and calls back when the text describing it
 * changes. start() registers route and interface notifications whose handler only bumps an atomic
 * counter and wakes the worker. The worker in run() waits, with a poll timeout, for the counter to
 * move. It then waits until a full debounce period passes with no further bump, and only then
 * reads the route table once. The worker's computation and baselineResync() both run under
 * stateMutex_, so a snapshot and its baseline sequence always belong together; stop() cancels the
 * registrations, wakes the worker and joins it.
 */
#include "service/pathmon/path_monitor.h"

#include <system_error>
#include <utility>
#include <vector>

namespace tarvo::tunnel {

namespace {

// Defers to the condition variable's predicate wait, so the result is the predicate's value after
// a wake-up or after the timeout.
class SteadyPathMonitorClock final : public PathMonitorClock {
  public:
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        return cv.wait_for(lock, timeout, done);
    }
};

std::string describe(uint32_t index, const platform::Ipv4& gateway, uint32_t mtu) {
    const std::string gw = platform::formatIpv4(gateway);
    return "if=" + std::to_string(index) + " gw=" + (gw.empty() ? std::string("?") : gw) +
           " mtu=" + std::to_string(mtu);
}

}  // namespace

std::shared_ptr<PathMonitorClock> steadyPathMonitorClock() {
    return std::make_shared<SteadyPathMonitorClock>();
}

// A null clock falls back to the steady one, so clock_ is non-null for every wait in run().
PathMonitor::PathMonitor(Logger logger, platform::IpStack& stack, PathCallback onPathChanged,
                         std::shared_ptr<PathMonitorClock> clock)
    : logger_(std::move(logger)),
      stack_(stack),
      onPathChanged_(std::move(onPathChanged)),
      clock_(clock ? std::move(clock) : steadyPathMonitorClock()) {}

// Joining the worker here keeps it from touching members that are about to be destroyed.
PathMonitor::~PathMonitor() {
    stop();
}

void PathMonitor::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool PathMonitor::start() {
    std::string failure;
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        // exchange returns the old value: a second start() while running returns true without
        // registering, starting a thread or logging.
        if (running_.exchange(true)) {
            return true;
        }
        // Both registrations share one handler, so the worker cannot tell a route change from an
        // interface change; either one leads to a full recomputation.
        const auto handler = [this] { onChange(); };
        // A nonzero return is the platform error code and goes into the log line; the interface
        // registration is tried only when the route one succeeded.
        if (uint32_t e = stack_.notifyRouteChanges(handler, routeRegistration_)) {
            failure = "pathmon: NotifyRouteChange2 failed err=" + std::to_string(e);
        } else if (uint32_t e = stack_.notifyInterfaceChanges(handler, interfaceRegistration_)) {
            failure = "pathmon: NotifyIpInterfaceChange failed err=" + std::to_string(e);
        } else {
            try {
                // The thread starts only once both registrations exist, so failing to create it
                // can be undone the same way as a failed registration.
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                failure = std::string("pathmon: cannot create worker thread: ") + e.what();
            }
        }
        // Any registration already made is cancelled and running_ is cleared, so a later start()
        // on the same object tries again from scratch.
        if (!failure.empty()) {
            interfaceRegistration_.reset();
            routeRegistration_.reset();
            running_.store(false);
        }
    }
    // Logging waits until lifecycleMutex_ is released, so the logger never runs under it.
    if (!failure.empty()) {
        log(failure);
        return false;
    }
    log("pathmon: started");
    return true;
}

void PathMonitor::stop() {
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        // Clearing running_ first means that every predicate the worker checks from here on sees
        // the stop.
        if (!running_.exchange(false)) {
            return;
        }
        // Each cancel waits for a handler call in progress.
        interfaceRegistration_.reset();
        routeRegistration_.reset();
        {
            // A worker between its check of the flag and its wait sees the flag or the wake-up.
            std::lock_guard lock(stateMutex_);
        }
        stateCondition_.notify_all();
        // After the join worker_ holds no thread again, so a later start() can assign a new one
        // without std::terminate.
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    log("pathmon: stopped");
}

void PathMonitor::setExcludedInterface(platform::Luid luid) {
    {
        std::lock_guard lock(exclusionMutex_);
        // The exclusion is stored before the resync, so the resync's snapshot already skips that
        // interface; it also works while the monitor is stopped.
        excludedInterface_ = luid;
        exclusionActive_ = true;
    }
    baselineResync();
}

void PathMonitor::clearExcludedInterface() {
    {
        std::lock_guard lock(exclusionMutex_);
        exclusionActive_ = false;
    }
    baselineResync();
}

// Runs on system threads: no lock and no other work; a wake-up lost for want of the lock is
// caught by the poll.
void PathMonitor::onChange() {
    // A counter rather than a flag: the worker compares it with the value it last saw, so any
    // number of calls between two checks count as one change.
    changeCounter_.fetch_add(1);
    stateCondition_.notify_all();
}

// Holding stateMutex_ keeps a resync from interleaving with the worker's compute-and-store; a
// later computation equal to the stored description reports nothing. Each call adds one to the
// sequence, so the resync at start gives 1.
void PathMonitor::baselineResync() {
    std::string description;
    {
        std::lock_guard lock(stateMutex_);
        description = computeSnapshot().description;
        lastDescription_ = description;
        baselineSequence_.fetch_add(1);
    }
    log("pathmon: baseline resync " + (description.empty() ? "(no path)" : description));
}

// The exclusion is copied into locals, so exclusionMutex_ is held only briefly and is always taken
// inside stateMutex_, never the other way.
PhysicalPathSnapshot PathMonitor::computeSnapshot() {
    platform::Luid excluded;
    bool exclusionActive = false;
    {
        std::lock_guard lock(exclusionMutex_);
        excluded = excludedInterface_;
        exclusionActive = exclusionActive_;
    }

    PhysicalPathSnapshot snapshot;
    std::vector<platform::RouteRow> table;
    // A table that cannot be read yields an empty snapshot, which the worker treats like a lost
    // path.
    if (stack_.getRouteTable(table) != 0) {
        return snapshot;
    }
    const platform::RouteRow* best = nullptr;
    uint64_t bestCost = 0;
    uint32_t bestMtu = 0;
    for (const auto& row : table) {
        // Only rows with prefix length 0 count, whatever their metric; a prefix of 1 or 8 is
        // skipped.
        if (row.prefixLength != 0 || (exclusionActive && row.interfaceLuid == excluded)) {
            continue;
        }
        // An interface that cannot be read still carries the route: it counts with metric 0 and
        // an unknown MTU.
        uint32_t interfaceMetric = 0;
        uint32_t mtu = 0;
        platform::IpInterfaceEntry entry;
        if (stack_.getIpInterface(platform::AddressFamily::ipv4, row.interfaceLuid, entry) == 0) {
            if (!entry.connected) {
                continue;
            }
            interfaceMetric = entry.metric;
            mtu = entry.nlMtu;
        }
        // Both metrics may be near 2^32: the sum must not wrap.
        const uint64_t cost = uint64_t{interfaceMetric} + row.metric;
        // Strictly less: among rows of equal cost the first in table order is kept.
        if (best == nullptr || cost < bestCost) {
            best = &row;
            bestCost = cost;
            bestMtu = mtu;
        }
    }
    if (best == nullptr) {
        return snapshot;
    }
    snapshot.hasPath = true;
    snapshot.interfaceLuid = best->interfaceLuid;
    snapshot.interfaceIndex = best->interfaceIndex;
    snapshot.nextHop = best->nextHop;
    snapshot.mtu = bestMtu;
    snapshot.description = describe(best->interfaceIndex, best->nextHop, bestMtu);
    return snapshot;
}

void PathMonitor::run() {
    // Taken before the first read of the table, so a change during that read is not lost.
    uint64_t lastSeen = changeCounter_.load();
    baselineResync();
    while (running_.load()) {
        uint64_t settled = 0;
        {
            std::unique_lock lock(stateMutex_);
            // False means a whole poll interval passed with no notification; the loop then waits
            // again without computing.
            const bool woken = clock_->waitFor(stateCondition_, lock, kPathPollInterval, [&] {
                return !running_.load() || changeCounter_.load() != lastSeen;
            });
            if (!woken) {
                continue;
            }
            // Compute only after a full quiet period following the last notification.
            settled = changeCounter_.load();
            // Each debounce wait ends either at a new bump, which restarts the quiet period from
            // the new counter value, or after kPathDebounce without one. With bumps 5 ms apart the
            // period keeps restarting, and the computation comes 250 ms after the last bump.
            while (running_.load()) {
                clock_->waitFor(stateCondition_, lock, kPathDebounce, [&] {
                    return !running_.load() || changeCounter_.load() != settled;
                });
                const uint64_t now = changeCounter_.load();
                if (now == settled) {
                    break;
                }
                settled = now;
            }
        }
        // A stop during either wait ends the worker without computing.
        if (!running_.load()) {
            break;
        }

        PhysicalPathSnapshot snapshot;
        std::string previous;
        {
            std::lock_guard lock(stateMutex_);
            snapshot = computeSnapshot();
            // The new description is stored even when the path is lost, so it is empty then, and
            // the next path found is reported with old=(none).
            previous = std::exchange(lastDescription_, snapshot.description);
            if (snapshot.hasPath) {
                // Stamped under the same lock as the computation, so no resync can fall between
                // the two.
                snapshot.baselineSequence = baselineSequence_.load();
            }
        }
        // Only the description counts: the path is what it says, whatever else differs.
        if (snapshot.description != previous) {
            // A lost path is only logged; the callback sees nothing until a usable path returns.
            if (snapshot.hasPath) {
                log("pathmon: path changed old=" + (previous.empty() ? "(none)" : previous) +
                    " new=" + snapshot.description);
                if (onPathChanged_) {
                    // Called after stateMutex_ is released, so the callback can call
                    // setExcludedInterface without deadlocking.
                    onPathChanged_(snapshot);
                }
            } else {
                log("pathmon: path lost, defer restart");
            }
        }
        // Bumps that arrive after `settled` was read stay unseen, so they end the next poll wait
        // at once and lead to another round.
        lastSeen = settled;
    }
}

}  // namespace tarvo::tunnel
