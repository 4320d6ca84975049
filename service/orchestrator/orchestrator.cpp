/*
 * Runs tunnel control for an SSH engine and a WireGuard engine on one worker thread: public calls
 * and engine or path callbacks check what they can and post a named task, and the worker runs
 * tasks one at a time in order, so the run methods never overlap. A retry thread turns scheduled
 * backoff into sessionRetry tasks, a watch thread queues WireGuard data-plane checks, and a
 * counters thread publishes traffic totals and leak protection. State and active configs are
 * shared under stateMutex_, while generation_, sessionEpoch_, retryToken_ and the path sequence
 * let a task detect it was superseded.
 */
#include "service/orchestrator/orchestrator.h"

#include <algorithm>
#include <system_error>

#include "service/orchestrator/apply_decisions.h"

namespace tarvo::tunnel {

namespace {

// Backoff doubles from 2000 ms up to the cap below: 2000, 4000, 8000, 16000, then 30000 for every
// later attempt.
constexpr int64_t kFirstRetryDelayMs = 2000;
constexpr int64_t kMaxRetryDelayMs = 30000;
// How often a running WireGuard data plane is looked at: a dead one is noticed within this, as
// a driver that lost its device would be.
constexpr int64_t kDataPlaneCheckMs = 2000;
// The watch thread wakes this often to compare the clock with its due time, so a check is queued
// at most about one slice late.
constexpr int64_t kWatchSliceMs = 100;

class SteadyRetryClock final : public RetryClock {
  public:
    // Milliseconds on the monotonic clock, so wall-clock changes cannot stretch or cut a retry
    // delay.
    std::chrono::milliseconds now() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    void waitSlice(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) override {
        // A slice may end early on a notify or spuriously; retryLoop rechecks the stop flag, token
        // and deadline after each one.
        cv.wait_for(lock, std::chrono::milliseconds(200));
    }
};

}  // namespace

std::shared_ptr<RetryClock> steadyRetryClock() {
    return std::make_shared<SteadyRetryClock>();
}

// The clock and snapshot fall back to a steady clock and a fresh snapshot when the parts leave
// them empty. State and zero counters are published before any thread starts, so snapshot readers
// never find them unset. The engine callbacks capture this, which is why the destructor releases
// the engines itself.
Orchestrator::Orchestrator(Logger logger, StateChangeCallback stateChangeCallback,
                           OrchestratorParts parts)
    : ssh_(std::move(parts.ssh)),
      wireGuard_(std::move(parts.wireGuard)),
      logger_(std::move(logger)),
      stateChangeCallback_(std::move(stateChangeCallback)),
      makePathWatcher_(std::move(parts.makePathWatcher)),
      clock_(parts.clock ? std::move(parts.clock) : steadyRetryClock()),
      snapshot_(parts.snapshot ? std::move(parts.snapshot) : std::make_shared<TunnelSnapshot>()) {
    publishState();
    snapshot_->publishCounters(0, 0);
    ssh_->setCallbacks(
        [this](uint64_t sessionId, const std::string& error) { onEngineFailure(sessionId, error); },
        [this](uint64_t sessionId) { onEngineConnected(sessionId); });
}

// shutdown joins every thread first, so no task is running while the engines are released.
Orchestrator::~Orchestrator() {
    shutdown();
    // Engines may still hold callbacks into this object; drop them while it is whole.
    wireGuard_.reset();
    pathMonitor_.reset();
    ssh_.reset();
}

void Orchestrator::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

// Returns false only when a thread cannot be created; a missing or failing path monitor is logged
// and tolerated.
bool Orchestrator::start() {
    stopping_.store(false);
    try {
        worker_ = std::thread([this] { workerLoop(); });
        retryThread_ = std::thread([this] { retryLoop(); });
        countersThread_ = std::thread([this] { countersLoop(); });
        // The first check is due a period from now, not from whenever the thread gets going.
        const std::chrono::milliseconds firstCheck =
            clock_->now() + std::chrono::milliseconds(kDataPlaneCheckMs);
        watchThread_ = std::thread([this, firstCheck] { watchLoop(firstCheck); });
    } catch (const std::system_error& e) {
        log(std::string("orchestrator: cannot create thread: ") + e.what());
        return false;
    }
    if (makePathWatcher_) {
        pathMonitor_ =
            makePathWatcher_(logger_, [this](const PathReport& report) { onPhysicalPath(report); });
    }
    if (!pathMonitor_ || !pathMonitor_->start()) {
        log("orchestrator: physical path monitor unavailable, ssh recovery falls back to retry "
            "backoff");
    }
    return true;
}

void Orchestrator::shutdown() {
    {
        // Both flags are read by waiters under their locks: set it under both so none misses it.
        std::scoped_lock lock(queueMutex_, retryMutex_, countersMutex_, watchMutex_);
        // exchange makes a second call, such as the destructor's after an explicit shutdown,
        // return at once.
        if (stopping_.exchange(true)) {
            return;
        }
    }
    if (pathMonitor_) {
        pathMonitor_->stop();
    }
    queueCondition_.notify_all();
    retryCondition_.notify_all();
    countersCondition_.notify_all();
    watchCondition_.notify_all();
    if (countersThread_.joinable()) {
        countersThread_.join();
    }
    if (watchThread_.joinable()) {
        watchThread_.join();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    if (retryThread_.joinable()) {
        retryThread_.join();
    }
    // The engines stop only after all four threads have been joined, so no queued task can still
    // be using them.
    ssh_->stop(false);
    wireGuard_->stop();
}

// quiet suppresses the worker's run log line; the periodic WireGuard check is posted quiet.
void Orchestrator::post(std::string name, std::function<void()> run, bool quiet) {
    {
        std::lock_guard lock(queueMutex_);
        tasks_.push_back(Task{std::move(name), std::move(run), quiet});
    }
    queueCondition_.notify_one();
}

void Orchestrator::workerLoop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queueMutex_);
            // Waking on stop does not end the loop while tasks remain: the queue is drained before
            // the worker returns.
            queueCondition_.wait(lock, [this] { return stopping_.load() || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (!task.quiet) {
            log("orchestrator: run " + task.name);
        }
        task.run();
    }
}

void Orchestrator::countersLoop() {
    std::unique_lock lock(countersMutex_);
    while (!stopping_.load()) {
        // Cleared before the engines are read: a state change during the read sets it again, and
        // the wait below then returns at once for another pass.
        countersDue_ = false;
        // The lock is dropped during the engine calls, so setState can raise countersDue_ without
        // waiting on them.
        lock.unlock();
        const uint64_t rx = rxBytes();
        const uint64_t tx = txBytes();
        snapshot_->publishCounters(rx, tx);
        // Read with the counters: after each state change and every period.
        snapshot_->publishLeakProtection(leakProtection());
        lock.lock();
        countersCondition_.wait_for(lock, kCountersPeriod,
                                    [this] { return stopping_.load() || countersDue_; });
    }
}

// Published under the state lock, so that the last publication holds the newest values.
void Orchestrator::publishState() {
    std::lock_guard lock(stateMutex_);
    snapshot_->publishState(state_, generation_.load(), needsRestart_.load(), lastError_);
}

void Orchestrator::setNeedsRestart(bool value) {
    needsRestart_.store(value);
    publishState();
}

// An empty reason keeps the previous lastError_. Repeating the current state republishes, since
// the reason may have changed, but fires no callback and no counters pass. The callback runs
// outside stateMutex_.
void Orchestrator::setState(const std::string& next, const std::string& reason) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (!reason.empty()) {
            lastError_ = reason;
        }
        if (state_ == next) {
            snapshot_->publishState(state_, generation_.load(), needsRestart_.load(), lastError_);
            return;
        }
        state_ = next;
        generation = generation_.load();
        snapshot_->publishState(state_, generation, needsRestart_.load(), lastError_);
    }
    if (stateChangeCallback_) {
        stateChangeCallback_(next, generation, reason);
    }
    {
        // The counters a state change leaves behind (a stopped engine's total) at once.
        std::lock_guard lock(countersMutex_);
        countersDue_ = true;
    }
    countersCondition_.notify_all();
}

bool Orchestrator::applyConfig(const OnlineConfig& config, uint64_t generation,
                               std::string* error) {
    // Only an older generation is refused; an equal one is accepted, so the same generation can be
    // applied again.
    if (generation < generation_.load()) {
        if (error != nullptr) {
            *error = "staleGeneration";
        }
        return false;
    }
    if (config.provider != "ssh") {
        if (error != nullptr) {
            *error = "unsupportedProvider";
        }
        return false;
    }
    // Stored before the task is posted, so any apply already queued with a lower generation is
    // skipped when the worker reaches it.
    generation_.store(generation);
    publishState();
    // A new config resets the backoff: attempt count and delay go back to zero and any waiting
    // retry is invalidated.
    cancelRetry(true);
    post("applyConfig gen=" + std::to_string(generation),
         [this, config, generation] { runApplyConfig(config, generation); });
    return true;
}

bool Orchestrator::applyWireGuardConfig(const WireGuardConfig& config, uint64_t generation,
                                        std::string* error) {
    if (generation < generation_.load()) {
        if (error != nullptr) {
            *error = "staleGeneration";
        }
        return false;
    }
    generation_.store(generation);
    publishState();
    cancelRetry(true);
    // The task owns its own copy, which wipes its key when the task is destroyed.
    post("applyWireGuardConfig gen=" + std::to_string(generation),
         [this, config, generation] { runApplyWireGuardConfig(config, generation); });
    return true;
}

// Stop carries no generation and is never refused.
void Orchestrator::stop(const std::string& reason) {
    cancelRetry(true);
    post("stop reason=" + reason, [this, reason] { runStop(reason); });
}

void Orchestrator::streamState(const std::string& state, uint64_t generation) {
    if (generation < generation_.load()) {
        log("orchestrator: drop stale streamState=" + state +
            " generation=" + std::to_string(generation));
        return;
    }
    // Only disconnected acts; other states are ignored. The drop count lets an apply in progress
    // see that the stream failed while it ran.
    if (state == "disconnected") {
        setNeedsRestart(true);
        streamDropCount_.fetch_add(1);
        log("orchestrator: stream disconnected -> needsRestart");
    }
}

std::string Orchestrator::state() {
    std::lock_guard lock(stateMutex_);
    return state_;
}

std::string Orchestrator::lastError() {
    std::lock_guard lock(stateMutex_);
    return lastError_;
}

uint64_t Orchestrator::rxBytes() {
    // The WireGuard engine's totals win whenever it has an adapter; otherwise the SSH engine's are
    // reported.
    return wireGuard_->hasAdapter() ? wireGuard_->rxBytes() : ssh_->rxBytes();
}

uint64_t Orchestrator::txBytes() {
    return wireGuard_->hasAdapter() ? wireGuard_->txBytes() : ssh_->txBytes();
}

std::string Orchestrator::publicKey() {
    return ssh_->publicKey();
}

bool Orchestrator::leakProtection() {
    return ssh_->leakProtection() || wireGuard_->leakProtection();
}

void Orchestrator::onEngineFailure(uint64_t sessionId, const std::string& error) {
    // needsRestart is raised at once, before the task runs, so the snapshot shows it even while
    // the worker is busy.
    setNeedsRestart(true);
    log("orchestrator: engine failure error=" + error);
    // The session the report names, not the current one: a session that fails before its start
    // or restart has returned is not current yet, but will be when this task runs.
    post("engineFailure", [this, error, sessionId] { runEngineFailure(error, sessionId); });
}

void Orchestrator::onEngineConnected(uint64_t sessionId) {
    post("engineConnected", [this, sessionId] { runEngineConnected(sessionId); });
}

void Orchestrator::onPhysicalPath(const PathReport& report) {
    // Only the sequence is kept; runPhysicalPathChanged compares it with the monitor's baseline,
    // so only the latest report acts.
    const uint64_t sequence = report.sequence;
    post("physicalPathChanged " + report.description,
         [this, sequence] { runPhysicalPathChanged(sequence); });
}

// ---- Apply decisions ----

void Orchestrator::runApplyConfig(const OnlineConfig& config, uint64_t generation) {
    const uint64_t current = generation_.load();
    // A later applyConfig may have raised generation_ after this task was posted.
    if (generation < current) {
        log("orchestrator: skip superseded apply gen=" + std::to_string(generation) +
            " current=" + std::to_string(current));
        return;
    }
    // Taken before any work, so commitSshApply can tell whether the stream dropped while this
    // apply ran.
    const uint64_t dropsBefore = streamDropCount_.load();
    platform::Luid luid;
    const bool adapterOpen = ssh_->adapterLuid(luid);
    SshDecision decision;
    bool identity = false;
    {
        std::lock_guard lock(stateMutex_);
        // Decision and identity are taken under stateMutex_, so both see the same active config.
        const OnlineConfig* active = hasActiveConfig_ ? &activeConfig_ : nullptr;
        decision = decideSsh(config, active, adapterOpen, needsRestart_.load());
        identity = identityChanged(config, active);
    }
    const SshSessionConfig session = buildSshSessionConfig(config);
    const AdapterNetworkSettings network = buildAdapterNetworkSettings(config);
    uint64_t sessionId = 0;

    switch (decision) {
        case SshDecision::unchanged:
            log("orchestrator: config unchanged, keep tunnel");
            return;
        case SshDecision::reject:
            log("orchestrator: reject config");
            setState("failed", "unsupportedProvider");
            return;
        case SshDecision::restartSession:
            log("orchestrator: restart SSH session, keep adapter");
            setState("reconnecting", "");
            if (!restartSession(config)) {
                log("orchestrator: session restart failed, keep adapter");
                // The new config is kept as active despite the failure, so the scheduled retry
                // restarts the session with it.
                failKeepingConfig(config, "sessionRestartFailed");
                return;
            }
            commitSshApply(config, dropsBefore, true);
            return;
        case SshDecision::reapplyNetwork:
            log("orchestrator: reapply SSH network, keep adapter");
            if (ssh_->reapplyNetwork(session, network)) {
                // The adapter is excluded right after the reapply; commitSshApply below is told
                // not to do it again.
                excludeTunnelAdapter();
                // A network change that also changed endpoint or host key, or a pending restart,
                // still needs a new session; the tests' mtu-and-endpoint row lands here.
                if (identity || needsRestart_.load()) {
                    setState("reconnecting", "");
                    if (!restartSession(config)) {
                        log("orchestrator: session restart after network reapply failed, keep "
                            "adapter");
                        failKeepingConfig(config, "sessionRestartAfterNetworkReapplyFailed");
                        return;
                    }
                }
                commitSshApply(config, dropsBefore, false);
                return;
            }
            // Fallback to a full restart with a fresh session id; if that start fails the active
            // config is dropped and no retry is scheduled.
            log("orchestrator: network reapply failed, rebuild latest config");
            setState("connecting", "");
            ssh_->stop(true);
            sessionId = ++lastSessionId_;
            if (!ssh_->start(session, network, kAdapterName, sessionId)) {
                dropActiveConfig();
                setState("failed", "networkReapplyFallbackFailed");
                return;
            }
            break;
        case SshDecision::rebuild:
            log("orchestrator: rebuild tunnel");
            setState("connecting", "");
            if (wireGuard_->hasAdapter()) {
                wireGuard_->stop();
            }
            // dropWireGuard clears the kept WireGuard config, so a later sessionRetry takes the
            // SSH path.
            dropWireGuard();
            ssh_->stop(true);
            sessionId = ++lastSessionId_;
            if (!ssh_->start(session, network, kAdapterName, sessionId)) {
                dropActiveConfig();
                const std::string why = ssh_->startError();
                setState("failed", why.empty() ? "tunnelStartFailed" : why);
                return;
            }
            break;
    }
    // Started.
    sessionEpoch_.store(sessionId);
    // cancelRetry(false) invalidates a waiting retry but keeps the attempt count, so the backoff
    // keeps growing until runEngineConnected resets it.
    cancelRetry(false);
    commitSshApply(config, dropsBefore, true);
}

void Orchestrator::excludeTunnelAdapter() {
    platform::Luid luid;
    if (pathMonitor_ && ssh_->adapterLuid(luid)) {
        pathMonitor_->setExcludedInterface(luid);
    }
}

void Orchestrator::commitSshApply(const OnlineConfig& config, uint64_t dropsBefore,
                                  bool excludeAdapter) {
    if (excludeAdapter) {
        excludeTunnelAdapter();
    }
    {
        std::lock_guard lock(stateMutex_);
        activeConfig_ = config;
        hasActiveConfig_ = true;
    }
    // E.g. dropsBefore 3: a disconnected stream during the apply makes the count 4, and
    // needsRestart stays set.
    if (streamDropCount_.load() == dropsBefore) {
        setNeedsRestart(false);
    } else {
        log("orchestrator: keep needsRestart, stream dropped again during apply");
    }
    log("orchestrator: data plane up, awaiting ssh handshake");
}

bool Orchestrator::restartSession(const OnlineConfig& config) {
    // The id is consumed even when the restart fails; sessionEpoch_ then keeps the old id, and
    // reports for the failed id are skipped as stale.
    const uint64_t sessionId = ++lastSessionId_;
    if (!ssh_->restartSession(buildSshSessionConfig(config), sessionId)) {
        return false;
    }
    sessionEpoch_.store(sessionId);
    cancelRetry(false);
    return true;
}

// Keeps the config active before scheduling, since runSessionRetry does nothing when no config is
// active.
void Orchestrator::failKeepingConfig(const OnlineConfig& config, const std::string& reason) {
    {
        std::lock_guard lock(stateMutex_);
        activeConfig_ = config;
        hasActiveConfig_ = true;
    }
    setNeedsRestart(true);
    setState("failed", reason);
    scheduleRetry();
}

void Orchestrator::dropActiveConfig() {
    if (pathMonitor_) {
        pathMonitor_->clearExcludedInterface();
    }
    std::lock_guard lock(stateMutex_);
    activeConfig_ = OnlineConfig{};
    hasActiveConfig_ = false;
}

void Orchestrator::runApplyWireGuardConfig(const WireGuardConfig& config, uint64_t generation) {
    const uint64_t current = generation_.load();
    if (generation < current) {
        log("orchestrator: skip superseded wg apply gen=" + std::to_string(generation) +
            " current=" + std::to_string(current));
        return;
    }
    const WireGuardFingerprint next = computeFingerprint(config);
    WireGuardFingerprint stored;
    bool hasStored = false;
    {
        std::lock_guard lock(stateMutex_);
        stored = wgFingerprint_;
        hasStored = hasWgFingerprint_;
    }
    // A tunnel whose data plane failed is started afresh, whatever changed.
    if (hasStored && wgWatched_.load() && wireGuard_->hasAdapter() && wireGuard_->adapterUp()) {
        // compareFingerprints yields none, a driver-level change or otherwise a network change; a
        // failed hot update falls through to the cold start below with the new config.
        const WireGuardChange change = compareFingerprints(stored, next);
        if (change == WireGuardChange::none) {
            log("orchestrator: wg config unchanged, keep tunnel");
            return;
        }
        const std::string mode = change == WireGuardChange::driver ? "hotDriver" : "hotNetwork";
        std::string error;
        const bool updated = change == WireGuardChange::driver
                                 ? wireGuard_->updateDriverInPlace(config, error)
                                 : wireGuard_->updateNetworkInPlace(config, error);
        if (updated) {
            commitWireGuard(config, next);
            log("orchestrator: wg " + mode + " applied");
            return;
        }
        log("orchestrator: wg " + mode + " failed (" + error +
            "), rebuilding with the latest config");
        wireGuard_->stop();
        dropWireGuard();
    }
    log("orchestrator: wg cold start");
    setState("connecting", "");
    platform::Luid luid;
    // A running SSH tunnel is stopped and its active config cleared, so SSH retries and path
    // restarts leave the WireGuard tunnel alone.
    if (ssh_->adapterLuid(luid)) {
        ssh_->stop(true);
        std::lock_guard lock(stateMutex_);
        hasActiveConfig_ = false;
    }
    wireGuard_->stop();
    dropWireGuard();
    std::string error;
    if (wireGuard_->start(config, kAdapterName, error)) {
        commitWireGuard(config, next);
        // A cold start reports connected as soon as start returns; later failures are found by the
        // data-plane check.
        setNeedsRestart(false);
        setState("connected", "");
        return;
    }
    log("orchestrator: wg start failed: " + error);
    setState("failed", error.empty() ? "tunnelStartFailed" : error);
}

void Orchestrator::commitWireGuard(const WireGuardConfig& config,
                                   const WireGuardFingerprint& fingerprint) {
    {
        std::lock_guard lock(stateMutex_);
        wgFingerprint_ = fingerprint;
        hasWgFingerprint_ = true;
        activeWgConfig_ = config;
        hasActiveWgConfig_ = true;
    }
    // The tunnel's own default route must never count as the physical path.
    platform::Luid luid;
    if (pathMonitor_ && wireGuard_->adapterLuid(luid)) {
        pathMonitor_->setExcludedInterface(luid);
    }
    // Set last, after fingerprint and config are stored; from here the watch thread queues checks
    // for this tunnel.
    wgWatched_.store(true);
}

void Orchestrator::dropWireGuard() {
    // Unwatching first makes any check already queued return without touching the engine; the kept
    // config then goes through wipeKey before being marked absent.
    wgWatched_.store(false);
    std::lock_guard lock(stateMutex_);
    hasWgFingerprint_ = false;
    wipeKey(activeWgConfig_);
    hasActiveWgConfig_ = false;
}

// ---- Recovery ----

void Orchestrator::scheduleRetry() {
    {
        std::lock_guard lock(retryMutex_);
        ++retryAttempt_;
        // Attempt 1 gets 2000 ms; later attempts double the previous delay up to 30000. After
        // cancelRetry(false) the delay is kept, so doubling continues from it.
        retryDelayMs_ =
            retryAttempt_ <= 1 ? kFirstRetryDelayMs : std::min(retryDelayMs_ * 2, kMaxRetryDelayMs);
        retryPending_ = true;
        log("orchestrator: schedule session retry #" + std::to_string(retryAttempt_) + " in " +
            std::to_string(retryDelayMs_) + "ms");
    }
    retryCondition_.notify_all();
}

void Orchestrator::cancelRetry(bool reset) {
    {
        std::lock_guard lock(retryMutex_);
        // Already idle: returns without a token bump or notify.
        if (!retryPending_ && retryAttempt_ == 0) {
            return;
        }
        // Bumping retryToken_ below invalidates both a retry still waiting out its delay and a
        // sessionRetry task already queued.
        retryPending_ = false;
        if (reset) {
            retryAttempt_ = 0;
            retryDelayMs_ = 0;
        }
        // Changed under the lock, so a waiting retry thread cannot miss it.
        retryToken_.fetch_add(1);
    }
    retryCondition_.notify_all();
}

void Orchestrator::retryLoop() {
    std::unique_lock lock(retryMutex_);
    for (;;) {
        retryCondition_.wait(lock, [this] { return stopping_.load() || retryPending_; });
        if (stopping_.load()) {
            return;
        }
        // The delay is read once here; a scheduleRetry during the wait sets retryPending_ again
        // and is served by the next pass of the loop.
        const std::chrono::milliseconds deadline =
            clock_->now() + std::chrono::milliseconds(retryDelayMs_);
        retryPending_ = false;
        const uint64_t token = retryToken_.load();
        // Ends on stop, on a token change from cancelRetry, or when the deadline passes.
        while (!stopping_.load() && retryToken_.load() == token && clock_->now() < deadline) {
            clock_->waitSlice(retryCondition_, lock);
        }
        if (!stopping_.load() && retryToken_.load() == token) {
            lock.unlock();  // the queue lock is never taken inside this one
            post("sessionRetry", [this, token] { runSessionRetry(token); });
            lock.lock();
        }
    }
}

void Orchestrator::runSessionRetry(uint64_t token) {
    // A cancel between posting and running leaves this token stale.
    if (retryToken_.load() != token) {
        return;
    }
    OnlineConfig config;
    {
        std::unique_lock lock(stateMutex_);
        // A kept WireGuard config takes precedence; it is copied under the lock and used after the
        // lock is released.
        if (hasActiveWgConfig_) {
            const WireGuardConfig wg = activeWgConfig_;
            lock.unlock();
            runWireGuardRetry(wg);
            return;
        }
        if (!hasActiveConfig_) {
            return;
        }
        config = activeConfig_;
    }
    log("orchestrator: retry ssh session");
    setState("reconnecting", "");
    if (!restartSession(config)) {
        setState("failed", "sessionRetryFailed");
        scheduleRetry();
    }
}

// A WireGuard tunnel has no session to restart: the retry is a cold start with the kept
// configuration.
void Orchestrator::runWireGuardRetry(const WireGuardConfig& config) {
    log("orchestrator: retry wireguard tunnel");
    setState("reconnecting", "");
    wireGuard_->stop();
    std::string error;
    if (!wireGuard_->start(config, kAdapterName, error)) {
        log("orchestrator: wg start failed: " + error);
        setState("failed", "sessionRetryFailed");
        scheduleRetry();
        return;
    }
    // Success does not reset the backoff; runWireGuardCheck does that once a handshake is seen.
    commitWireGuard(config, computeFingerprint(config));
    setNeedsRestart(false);
    setState("connected", "");
}

void Orchestrator::watchLoop(std::chrono::milliseconds due) {
    std::unique_lock lock(watchMutex_);
    while (!stopping_.load()) {
        // Its own short wait, not the retry clock's slice: the retry thread alone paces that.
        watchCondition_.wait_for(lock, std::chrono::milliseconds(kWatchSliceMs));
        // The first due time was fixed in start, one check period after the threads were created.
        if (stopping_.load() || clock_->now() < due) {
            continue;
        }
        due = clock_->now() + std::chrono::milliseconds(kDataPlaneCheckMs);
        // One check in the queue at a time: a busy worker does not pile them up.
        if (wgWatched_.load() && !wgCheckQueued_.exchange(true)) {
            lock.unlock();
            post(
                "wireGuardCheck", [this] { runWireGuardCheck(); }, true);
            lock.lock();
        }
    }
}

void Orchestrator::runWireGuardCheck() {
    // Cleared first, so the next check can be queued even if this one returns early.
    wgCheckQueued_.store(false);
    if (!wgWatched_.load()) {
        return;
    }
    const WireGuardCheck check = wireGuard_->checkDataPlane();
    if (check.failure.empty()) {
        // The server answered a tunnel that a retry brought back: the backoff starts over.
        if (check.handshakeSeen) {
            cancelRetry(true);
        }
        return;
    }
    // The adapter stays until the retry's cold start, so its routes keep traffic from leaving
    // outside the tunnel meanwhile.
    wgWatched_.store(false);
    log("orchestrator: wireguard data plane failed error=" + check.failure);
    setNeedsRestart(true);
    setState("failed", check.failure);
    if (!stopping_.load()) {
        scheduleRetry();
    }
}

void Orchestrator::runEngineFailure(const std::string& error, uint64_t sessionId) {
    // A replaced session, or one whose start or restart failed and was handled as such.
    if (sessionEpoch_.load() != sessionId) {
        log("orchestrator: skip stale engine failure error=" + error);
        return;
    }
    // Set again here: an apply that committed between the report and this task cleared it.
    setNeedsRestart(true);
    setState("failed", error);
    bool active = false;
    {
        std::lock_guard lock(stateMutex_);
        active = hasActiveConfig_;
    }
    // No retry without an active SSH config, such as after a failed rebuild dropped it; the state
    // simply stays failed.
    if (active && !stopping_.load()) {
        scheduleRetry();
    }
}

void Orchestrator::runEngineConnected(uint64_t sessionId) {
    // A session already replaced: its tunnel is not the one running now.
    if (sessionEpoch_.load() != sessionId) {
        log("orchestrator: skip stale engine connected");
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        // A connected event with no active config leaves the state and backoff untouched.
        if (!hasActiveConfig_) {
            log("orchestrator: connected event without active config");
            return;
        }
    }
    // The server answered: the backoff starts over from its first delay.
    cancelRetry(true);
    setNeedsRestart(false);
    setState("connected", "");
}

void Orchestrator::runPhysicalPathChanged(uint64_t sequence) {
    // A newer report has moved the baseline; only the task for the latest sequence acts.
    if (pathMonitor_ && pathMonitor_->baselineSequence() != sequence) {
        log("orchestrator: skip stale physical path event");
        return;
    }
    wireGuard_->refreshAutoMtu();
    // Linux drops a host route with its link and keeps none across a new gateway: the bypass
    // routes follow the path, or the tunnel's own packets would loop into it.
    if (wgWatched_.load()) {
        wireGuard_->refreshBypassRoutes();
    }
    OnlineConfig config;
    {
        std::lock_guard lock(stateMutex_);
        // Only an SSH tunnel has a session to restart; a WireGuard tunnel gets just the refreshes
        // above.
        if (!hasActiveConfig_ || activeConfig_.provider != "ssh") {
            return;
        }
        config = activeConfig_;
    }
    log("orchestrator: physical path changed, restart ssh session");
    // A new physical path resets the backoff before the restart.
    cancelRetry(true);
    setState("reconnecting", "");
    if (!restartSession(config)) {
        setNeedsRestart(true);
        setState("failed", "physicalPathRestartFailed");
        scheduleRetry();
    }
}

void Orchestrator::runStop(const std::string& reason) {
    setState("stopping", "");
    ssh_->stop(reason == "reconnect");
    wireGuard_->stop();
    if (pathMonitor_) {
        pathMonitor_->clearExcludedInterface();
    }
    {
        std::lock_guard lock(stateMutex_);
        activeConfig_ = OnlineConfig{};
        hasActiveConfig_ = false;
        // The fingerprint is reset here and dropWireGuard clears its flag, so the next WireGuard
        // apply cold-starts.
        wgFingerprint_ = WireGuardFingerprint{};
    }
    dropWireGuard();
    setNeedsRestart(false);
    setState("stopped", "");
    log("orchestrator: stopped reason=" + reason);
    // Only a stop for user or clientGone asks the service to shut down, and only when a shutdown
    // callback is set.
    if ((reason == "user" || reason == "clientGone") && shutdownCallback_) {
        log("orchestrator: idle after user stop, shutting down service");
        shutdownCallback_();
    }
}

}  // namespace tarvo::tunnel
