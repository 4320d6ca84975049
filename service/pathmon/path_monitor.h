#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/logging/logger.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::tunnel {

inline constexpr std::chrono::milliseconds kPathPollInterval{500};
inline constexpr std::chrono::milliseconds kPathDebounce{250};

// The best physical IPv4 default path at one moment. Without a path every other field is zero
// or empty.
struct PhysicalPathSnapshot {
    bool hasPath = false;
    platform::Luid interfaceLuid;
    uint32_t interfaceIndex = 0;
    platform::Ipv4 nextHop;
    uint32_t mtu = 0;  // the interface's IPv4 link MTU, 0 when it could not be read
    // "if=12 gw=192.168.1.1 mtu=1500"; what the monitor compares to decide a change.
    std::string description;
    uint64_t baselineSequence = 0;  // the monitor's baseline when this was taken
};

// How the monitor's worker waits on its condition; tests substitute a clock they move by hand.
class PathMonitorClock {
  public:
    virtual ~PathMonitorClock() = default;
    // Waits on `cv` (with `lock` held) until `done` holds or `timeout` has passed; returns done().
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

std::shared_ptr<PathMonitorClock> steadyPathMonitorClock();

// Watches the IPv4 route table and interfaces and reports when the best physical default path
// changes to a new, usable one. Bursts of change notifications are debounced into one
// computation; the tunnel's own adapter can be excluded. Every baseline change (start, exclusion
// set or cleared) advances baselineSequence, so a receiver can drop reports computed against an
// older baseline.
class PathMonitor {
  public:
    using PathCallback = std::function<void(const PhysicalPathSnapshot&)>;

    // Registers nothing. The callback runs on the monitor's worker with no monitor lock held; it
    // may call back into the monitor, but never stop() (which joins that worker).
    PathMonitor(Logger logger, platform::IpStack& stack, PathCallback onPathChanged,
                std::shared_ptr<PathMonitorClock> clock = steadyPathMonitorClock());
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // True when running; false (logged) when a notification cannot be registered.
    bool start();
    // Idempotent.
    void stop();
    void setExcludedInterface(platform::Luid luid);
    void clearExcludedInterface();
    uint64_t baselineSequence() const { return baselineSequence_.load(); }

  private:
    void log(const std::string& text) const;
    void onChange();
    void run();
    void baselineResync();
    // With stateMutex_ held.
    PhysicalPathSnapshot computeSnapshot();

    Logger logger_;
    platform::IpStack& stack_;
    PathCallback onPathChanged_;
    std::shared_ptr<PathMonitorClock> clock_;

    // Serialises start and stop, so that neither sees the other's half-made registrations.
    std::mutex lifecycleMutex_;
    std::unique_ptr<platform::ChangeRegistration> routeRegistration_;
    std::unique_ptr<platform::ChangeRegistration> interfaceRegistration_;
    std::thread worker_;

    std::mutex stateMutex_;  // taken before exclusionMutex_, never after
    std::condition_variable stateCondition_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> changeCounter_{0};

    std::mutex exclusionMutex_;
    platform::Luid excludedInterface_;
    bool exclusionActive_ = false;

    std::string lastDescription_;  // under stateMutex_
    std::atomic<uint64_t> baselineSequence_{0};
};

}  // namespace tarvo::tunnel
