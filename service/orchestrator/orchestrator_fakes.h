#pragma once

// In-memory engines, path monitor and retry clock for the orchestrator's tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/orchestrator/orchestrator.h"

namespace tarvo::tunnel::fakes {

// Lets a test hold an engine call until it says so.
class Gate {
  public:
    // Also resets entered_, so waitEntered reports only a call that reaches the gate after this
    // close.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        entered_ = false;
    }
    // closed_ is cleared under the lock before the notify, so every call held in pass sees the
    // change and returns.
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    // Called from inside an engine method. It marks the call as arrived and wakes waitEntered,
    // then blocks while the gate is closed. An open gate returns at once, and entered_ stays true
    // until the next close.
    void pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !closed_; });
    }
    // Waits until a call is held at the gate.
    bool waitEntered() {
        // Gives up after five seconds and returns false, so a test whose call never reaches the
        // gate fails instead of hanging.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool entered_ = false;
};

class FakeSsh final : public SshTunnel {
  public:
    std::atomic<bool> startResult{true};
    std::atomic<bool> restartResult{true};
    std::atomic<bool> reapplyResult{true};
    // stopsDiscardingKeys counts only stops with keepKeyPair false; each of those also changes the
    // string publicKey returns.
    std::atomic<int> starts{0}, restarts{0}, reapplies{0}, stops{0}, stopsDiscardingKeys{0};
    Gate restartGate;
    Gate startGate;
    Gate countersGate;  // holds rxBytes, as a driver that does not answer would
    // A session that fails before the call that started it has returned.
    std::atomic<bool> failInsideCall{false};
    std::function<void(uint64_t, const std::string&)> failSession;
    std::function<void(uint64_t)> connectedSession;
    // The id of the session the last start or restart made; a call held at its gate has not
    // made it yet, so a failure reported meanwhile belongs to the session being replaced.
    std::atomic<uint64_t> session{0};

    // Reports a failure of the current session.
    void fail(const std::string& error) { failSession(session.load(), error); }
    // Reports the current session connected.
    void connected() { connectedSession(session.load()); }

    // fail and connected go through these callbacks, so they work only after the orchestrator has
    // installed them.
    void setCallbacks(std::function<void(uint64_t, const std::string&)> onFailure,
                      std::function<void(uint64_t)> onConnected) override {
        failSession = std::move(onFailure);
        connectedSession = std::move(onConnected);
    }
    // The gate is passed first: a held start has not yet counted, recorded its session id or made
    // an adapter. The adapter exists only when startResult is true. With failInsideCall, the
    // failure is reported under the new session id before the call returns.
    bool start(const SshSessionConfig& s, const AdapterNetworkSettings& n,
               const std::string& adapterName, uint64_t sessionId) override {
        startGate.pass();
        ++starts;
        session = sessionId;
        record(s, n, adapterName);
        adapter_ = startResult.load();
        if (failInsideCall) {
            fail("ssh engine: refused");
        }
        return adapter_;
    }
    bool reapplyNetwork(const SshSessionConfig& s, const AdapterNetworkSettings& n) override {
        ++reapplies;
        record(s, n, {});
        return reapplyResult.load();
    }
    // Unlike start, this leaves the adapter as it was; only the session id and the recorded
    // session config change.
    bool restartSession(const SshSessionConfig& s, uint64_t sessionId) override {
        restartGate.pass();
        ++restarts;
        session = sessionId;
        record(s, {}, {});
        if (failInsideCall) {
            fail("ssh engine: refused");
        }
        return restartResult.load();
    }
    // A stop that discards the key pair bumps keyVersion_, so publicKey moves from "key1" to
    // "key2"; every stop drops the adapter.
    void stop(bool keepKeyPair) override {
        ++stops;
        if (!keepKeyPair) {
            ++stopsDiscardingKeys;
            ++keyVersion_;
        }
        adapter_ = false;
    }
    // Always fills in LUID 77, but returns true only while an adapter exists; tests expect the
    // path watcher to be told to exclude 77.
    bool adapterLuid(platform::Luid& luid) override {
        luid.value = 77;
        return adapter_.load();
    }
    // Blocks on countersGate first, so a test can hold the counters thread inside this call.
    uint64_t rxBytes() override {
        countersGate.pass();
        return 111;
    }
    uint64_t txBytes() override { return 222; }
    std::atomic<bool> hasKey{true};
    // Empty when hasKey is false; otherwise the text carries keyVersion_, so a discarded key pair
    // shows as a new key.
    std::string publicKey() override {
        return hasKey ? "ssh-ed25519 key" + std::to_string(keyVersion_) : std::string();
    }
    std::atomic<bool> leak{false};
    bool leakProtection() override { return leak; }
    std::string startFailure;  // set before the start that fails
    std::string startError() override { return startFailure; }

    SshSessionConfig lastSession() {
        std::lock_guard lock(mutex_);
        return session_;
    }
    std::string lastAdapterName() {
        std::lock_guard lock(mutex_);
        return adapterName_;
    }
    bool hasAdapter() { return adapter_.load(); }

  private:
    // An empty adapter name, as reapply and restart pass, keeps the name from the last start; the
    // network settings are not stored.
    void record(const SshSessionConfig& s, const AdapterNetworkSettings&, const std::string& a) {
        std::lock_guard lock(mutex_);
        session_ = s;
        if (!a.empty()) {
            adapterName_ = a;
        }
    }
    std::mutex mutex_;
    SshSessionConfig session_;
    std::string adapterName_;
    std::atomic<bool> adapter_{false};
    std::atomic<int> keyVersion_{1};
};

class FakeWireGuard final : public WireGuardTunnel {
  public:
    std::atomic<bool> startResult{true};
    std::string startError;  // set before use
    std::atomic<bool> updateResult{true};
    std::atomic<bool> up{true};
    std::atomic<int> starts{0}, stops{0}, driverUpdates{0}, networkUpdates{0}, mtuRefreshes{0},
        bypassRefreshes{0}, checks{0};
    // What the next checks find.
    std::atomic<bool> handshakeSeen{true};
    void failDataPlane(const std::string& reason) {
        std::lock_guard lock(mutex_);
        failure_ = reason;
    }

    // On failure the error is startError as the test set it, which may be empty.
    bool start(const WireGuardConfig&, const std::string&, std::string& error) override {
        ++starts;
        adapter_ = startResult.load();
        if (!adapter_) {
            error = startError;
        }
        return adapter_;
    }
    // Both in-place updates follow updateResult and give a fixed error text on failure, which the
    // orchestrator's log line then carries.
    bool updateDriverInPlace(const WireGuardConfig&, std::string& error) override {
        ++driverUpdates;
        error = updateResult ? "" : "SetConfiguration failed, err=87";
        return updateResult;
    }
    bool updateNetworkInPlace(const WireGuardConfig&, std::string& error) override {
        ++networkUpdates;
        error = updateResult ? "" : "netcfg failed";
        return updateResult;
    }
    void stop() override {
        ++stops;
        adapter_ = false;
    }
    bool hasAdapter() override { return adapter_.load(); }
    bool adapterUp() override { return up.load(); }
    // Counts the call and returns false; tests only look at mtuRefreshes.
    bool refreshAutoMtu() override {
        ++mtuRefreshes;
        return false;
    }
    bool refreshBypassRoutes() override {
        ++bypassRefreshes;
        return true;
    }
    // The failure set by failDataPlane is reported only while an adapter exists, so after a failed
    // start or a stop the check finds none; handshakeSeen is passed through as is.
    WireGuardCheck checkDataPlane() override {
        ++checks;
        std::lock_guard lock(mutex_);
        return {adapter_ ? failure_ : std::string(), handshakeSeen.load()};
    }
    // LUID 88, unlike the SSH fake's 77, so a test can tell which engine's adapter the path
    // watcher excludes.
    bool adapterLuid(platform::Luid& luid) override {
        luid.value = 88;
        return adapter_.load();
    }
    uint64_t rxBytes() override { return 333; }
    uint64_t txBytes() override { return 444; }

  private:
    std::atomic<bool> adapter_{false};
    std::mutex mutex_;
    std::string failure_;
};

class FakePathWatcher final : public PathWatcher {
  public:
    // report is the orchestrator's path callback; tests call it directly to deliver a path report.
    explicit FakePathWatcher(std::function<void(const PathReport&)> report)
        : report(std::move(report)) {}
    // False makes start fail, which the orchestrator logs as the monitor being unavailable.
    bool startResult = true;
    // Starts at 1, and each change to the excluded interface increments it. A report carrying an
    // older value was computed before the change.
    std::atomic<uint64_t> sequence{1};
    std::atomic<uint64_t> excluded{0};
    std::atomic<int> stops{0};
    std::function<void(const PathReport&)> report;

    bool start() override { return startResult; }
    void stop() override { ++stops; }
    uint64_t baselineSequence() override { return sequence.load(); }
    void setExcludedInterface(platform::Luid luid) override {
        excluded = luid.value;
        ++sequence;
    }
    void clearExcludedInterface() override {
        excluded = 0;
        ++sequence;
    }
};

// A monotonic clock the test moves; each wait slice is a millisecond of real time.
class ManualRetryClock final : public RetryClock {
  public:
    // Never moves on its own; only advance changes it.
    std::chrono::milliseconds now() override { return std::chrono::milliseconds(nowMs_.load()); }
    // Counts each slice, so a test can see that a thread is waiting on this clock. Each wait lasts
    // at most one real millisecond, so the waiter keeps rechecking now and also wakes on a notify.
    void waitSlice(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) override {
        ++slices_;
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    void advance(int64_t ms) { nowMs_ += ms; }
    uint64_t slices() const { return slices_.load(); }

  private:
    std::atomic<int64_t> nowMs_{1000000};
    std::atomic<uint64_t> slices_{0};
};

}  // namespace tarvo::tunnel::fakes
