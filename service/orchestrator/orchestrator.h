#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/ipc/tunnel_config.h"
#include "service/logging/logger.h"
#include "service/orchestrator/retry_clock.h"
#include "service/orchestrator/tunnel_parts.h"
#include "service/orchestrator/tunnel_snapshot.h"
#include "service/wireguard/wireguard_fingerprint.h"

namespace tarvo::tunnel {

// The parts the orchestrator owns for its whole life.
struct OrchestratorParts {
    std::unique_ptr<SshTunnel> ssh;
    std::unique_ptr<WireGuardTunnel> wireGuard;
    PathWatcherFactory makePathWatcher;  // empty: no path events
    std::shared_ptr<RetryClock> clock;   // null: the steady clock
    // Where the state and counters are published for readers that must not wait for the
    // tunnel; null: a snapshot of its own.
    std::shared_ptr<TunnelSnapshot> snapshot;
};

// The single owner of the tunnel: every piece of tunnel work runs as a task on one worker
// thread, in arrival order; other threads only queue tasks or read state.
class Orchestrator {
  public:
    using StateChangeCallback = std::function<void(const std::string& state, uint64_t generation,
                                                   const std::string& reason)>;

    Orchestrator(Logger logger, StateChangeCallback stateChangeCallback, OrchestratorParts parts);
    ~Orchestrator();
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    void setShutdownCallback(std::function<void()> callback) {
        shutdownCallback_ = std::move(callback);
    }

    // False when a thread cannot be created.
    bool start();
    // Idempotent: queued tasks still run, then the threads end and both engines stop.
    void shutdown();

    // Called by the request dispatcher; they only decide and queue.
    bool applyConfig(const OnlineConfig& config, uint64_t generation, std::string* error);
    bool applyWireGuardConfig(const WireGuardConfig& config, uint64_t generation,
                              std::string* error);
    void stop(const std::string& reason);
    void streamState(const std::string& state, uint64_t generation);

    std::string state();
    uint64_t generation() const { return generation_.load(); }
    bool needsRestart() const { return needsRestart_.load(); }
    std::string lastError();
    uint64_t rxBytes();
    uint64_t txBytes();
    std::string publicKey();
    // Either engine holds a full tunnel's blocking rules.
    bool leakProtection();
    // The published state and counters.
    const TunnelSnapshot& snapshot() const { return *snapshot_; }

    // How often the counters are read for the snapshot while nothing changes.
    static constexpr std::chrono::milliseconds kCountersPeriod{1000};

    // Called by the engines and the path monitor on their own threads.
    void onEngineFailure(uint64_t sessionId, const std::string& error);
    void onEngineConnected(uint64_t sessionId);
    void onPhysicalPath(const PathReport& report);

  private:
    struct Task {
        std::string name;
        std::function<void()> run;
        bool quiet = false;  // not logged when it runs (periodic checks)
    };

    void log(const std::string& text) const;
    void post(std::string name, std::function<void()> run, bool quiet = false);
    void workerLoop();
    void retryLoop();
    void countersLoop();
    void publishState();
    void setNeedsRestart(bool value);
    void watchLoop(std::chrono::milliseconds due);
    void setState(const std::string& next, const std::string& reason);

    // Apply decisions.
    void runApplyConfig(const OnlineConfig& config, uint64_t generation);
    void runApplyWireGuardConfig(const WireGuardConfig& config, uint64_t generation);
    bool restartSession(const OnlineConfig& config);
    void failKeepingConfig(const OnlineConfig& config, const std::string& reason);
    void dropActiveConfig();
    void commitSshApply(const OnlineConfig& config, uint64_t dropsBefore, bool excludeAdapter);
    void excludeTunnelAdapter();

    // Recovery.
    void scheduleRetry();
    void cancelRetry(bool reset);
    void runStop(const std::string& reason);
    void runEngineFailure(const std::string& error, uint64_t sessionId);
    void runEngineConnected(uint64_t sessionId);
    void runPhysicalPathChanged(uint64_t sequence);
    void runSessionRetry(uint64_t token);
    void runWireGuardRetry(const WireGuardConfig& config);
    void runWireGuardCheck();
    void commitWireGuard(const WireGuardConfig& config, const WireGuardFingerprint& fingerprint);
    void dropWireGuard();

    std::unique_ptr<SshTunnel> ssh_;
    std::unique_ptr<PathWatcher> pathMonitor_;
    std::unique_ptr<WireGuardTunnel> wireGuard_;
    Logger logger_;
    StateChangeCallback stateChangeCallback_;
    std::function<void()> shutdownCallback_;
    PathWatcherFactory makePathWatcher_;
    std::shared_ptr<RetryClock> clock_;

    std::thread worker_;
    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<Task> tasks_;
    std::atomic<bool> stopping_{false};

    std::mutex stateMutex_;
    std::string state_ = "idle";
    OnlineConfig activeConfig_;
    bool hasActiveConfig_ = false;
    WireGuardFingerprint wgFingerprint_;
    bool hasWgFingerprint_ = false;
    // The WireGuard configuration running, or failed and being retried.
    WireGuardConfig activeWgConfig_;
    bool hasActiveWgConfig_ = false;
    std::string lastError_;

    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> needsRestart_{false};
    std::atomic<uint64_t> streamDropCount_{0};

    std::thread retryThread_;
    std::mutex retryMutex_;
    std::condition_variable retryCondition_;
    std::atomic<uint64_t> retryToken_{0};
    // The id of the current SSH session; ids are handed out by the worker, one per start or
    // restart attempt, and become current only when the attempt succeeds.
    std::atomic<uint64_t> sessionEpoch_{0};
    uint64_t lastSessionId_ = 0;  // worker only
    bool retryPending_ = false;
    int64_t retryAttempt_ = 0;  // 64-bit: an endless outage must not wrap the count
    int64_t retryDelayMs_ = 0;

    std::shared_ptr<TunnelSnapshot> snapshot_;
    // Reads the counters on its own thread: an engine or driver that is slow to answer holds
    // up only the snapshot's counters.
    std::thread countersThread_;
    std::mutex countersMutex_;
    std::condition_variable countersCondition_;
    bool countersDue_ = false;
    // The WireGuard data plane is looked at every few seconds while it should carry.
    std::thread watchThread_;
    std::mutex watchMutex_;
    std::condition_variable watchCondition_;
    std::atomic<bool> wgWatched_{false};
    std::atomic<bool> wgCheckQueued_{false};
};

}  // namespace tarvo::tunnel
