#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace tarvo::tunnel {

// What "getState" and "getStats" report of the tunnel.
struct TunnelFacts {
    std::string state = "idle";
    uint64_t generation = 0;
    bool needsRestart = false;
    std::string lastError;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    bool leakProtection = false;  // a full tunnel's blocking rules are in place
};

// The tunnel's state and counters as the orchestrator last published them: the state on every
// change, the counters on a period and after each state change. For readers that must never
// wait for the tunnel: reading copies the facts under a lock that no tunnel work holds while it
// waits for anything. Thread-safe.
class TunnelSnapshot {
  public:
    TunnelFacts read() const {
        std::lock_guard lock(mutex_);
        return facts_;
    }
    void publishState(const std::string& state, uint64_t generation, bool needsRestart,
                      const std::string& lastError) {
        std::lock_guard lock(mutex_);
        facts_.state = state;
        facts_.generation = generation;
        facts_.needsRestart = needsRestart;
        facts_.lastError = lastError;
    }
    void publishCounters(uint64_t rxBytes, uint64_t txBytes) {
        std::lock_guard lock(mutex_);
        facts_.rxBytes = rxBytes;
        facts_.txBytes = txBytes;
    }
    void publishLeakProtection(bool on) {
        std::lock_guard lock(mutex_);
        facts_.leakProtection = on;
    }

  private:
    mutable std::mutex mutex_;
    TunnelFacts facts_;
};

}  // namespace tarvo::tunnel
