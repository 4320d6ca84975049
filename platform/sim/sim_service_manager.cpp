/*
 * Simulates the service control manager for tests. SimServiceManager owns the service map, the
 * error fields and the recorded statuses, and every handle class keeps a reference to it. connect
 * hands out a SimControlManager, whose create and open return SimInstalledService handles that act
 * on the map entry for one name. The service side runs its entry point through runDispatcher,
 * registers a control handler, and reports status through SimReporter. Statuses are stored under
 * mutex_, and waitForState blocks on cv_, so a test thread can send control codes and wait for the
 * service to reach a state.
 */
#include "tarvo/platform/sim/sim_service_manager.h"

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

class SimInstalledService final : public InstalledService {
  public:
    SimInstalledService(SimServiceManager& m, std::string name) : m_(m), name_(std::move(name)) {}

    // An injected sidError returns before the flag is set, leaving the entry unchanged.
    uint32_t setUnrestrictedSidType() override {
        if (m_.sidError != 0) {
            return m_.sidError;
        }
        m_.services.at(name_).sidUnrestricted = true;
        return 0;
    }

    // Each query counts as one poll. With pollsUntilStopped at 2, the first two queries during
    // stop-pending lower it to 1 and then 0 and still report pending, and the third reports
    // stopped. Without a count, the service stays pending.
    bool queryState(uint32_t& state) override {
        if (m_.queryFails) {
            return false;
        }
        auto& s = m_.services.at(name_);
        if (s.state == kServiceStopPending && s.pollsUntilStopped) {
            if (*s.pollsUntilStopped == 0) {
                s.state = kServiceStopped;
            } else {
                --*s.pollsUntilStopped;
            }
        }
        state = s.state;
        return true;
    }

    // Every stop request is counted, but only a running service moves to stop-pending.
    void sendStop() override {
        ++m_.stopControlsSent;
        auto& s = m_.services.at(name_);
        if (s.state == kServiceRunning) {
            s.state = kServiceStopPending;
        }
    }

    uint32_t remove() override {
        if (m_.deleteError != 0) {
            return m_.deleteError;
        }
        m_.services.at(name_).markedForDeletion = true;
        m_.services.erase(name_);
        return 0;
    }

  private:
    SimServiceManager& m_;
    std::string name_;
};

namespace {

class SimControlManager final : public ServiceControlManager {
  public:
    explicit SimControlManager(SimServiceManager& m) : m_(m) {}

    // The duplicate check runs before the injected createError, so an existing name reports
    // kErrorServiceExists even when createError is set.
    std::unique_ptr<InstalledService> create(const ServiceDefinition& d, uint32_t& error) override {
        if (m_.services.count(d.name) != 0) {
            error = kErrorServiceExists;
            return nullptr;
        }
        if (m_.createError != 0) {
            error = m_.createError;
            return nullptr;
        }
        m_.services[d.name].definition = d;
        error = 0;
        return std::make_unique<SimInstalledService>(m_, d.name);
    }

    // The injected openError takes precedence over the existence check.
    std::unique_ptr<InstalledService> open(const std::string& name, uint32_t& error) override {
        if (m_.openError != 0) {
            error = m_.openError;
            return nullptr;
        }
        if (m_.services.count(name) == 0) {
            error = kErrorServiceDoesNotExist;
            return nullptr;
        }
        error = 0;
        return std::make_unique<SimInstalledService>(m_, name);
    }

  private:
    SimServiceManager& m_;
};

}  // namespace

class SimReporter final : public ServiceStatusReporter {
  public:
    explicit SimReporter(SimServiceManager& m) : m_(m) {}
    void report(const ServiceStatus& status) override { m_.record(status); }

  private:
    SimServiceManager& m_;
};

// error is always written, and is 0 on success.
std::string SimServiceManager::executablePath(uint32_t& error) {
    error = pathError;
    return pathError != 0 ? std::string() : exePath;
}

std::unique_ptr<ServiceControlManager> SimServiceManager::connect(uint32_t& error) {
    error = connectError;
    if (connectError != 0) {
        return nullptr;
    }
    return std::make_unique<SimControlManager>(*this);
}

// Fails on any injected connect, open or config-query fault, or when the name is missing.
bool SimServiceManager::queryStartType(const std::string& name, uint32_t& startType) {
    const auto it = services.find(name);
    if (connectError != 0 || openError != 0 || queryConfigFails || it == services.end()) {
        return false;
    }
    startType = it->second.definition.startType;
    return true;
}

uint32_t SimServiceManager::runDispatcher(const std::string&, std::function<void()> serviceMain) {
    if (dispatcherError != 0) {
        return dispatcherError;
    }
    // The service manager runs the entry on a thread of its own and returns once it is done.
    std::thread(std::move(serviceMain)).join();
    return 0;
}

// The handler is stored under mutex_ because control may run on another thread.
std::unique_ptr<ServiceStatusReporter> SimServiceManager::registerControlHandler(
    const std::string&, std::function<void(uint32_t)> handler) {
    if (registerFails) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return std::make_unique<SimReporter>(*this);
}

// Records the delay instead of sleeping, so polling loops run at once and tests can check the
// delays requested.
void SimServiceManager::sleepMs(uint32_t ms) {
    sleeps.push_back(ms);
}

// The handler is copied under the lock and called after the lock is released, so a handler that
// reports status, which takes mutex_ in record, does not deadlock.
void SimServiceManager::control(uint32_t code) {
    std::function<void(uint32_t)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) {
        handler(code);
    }
}

// Returns a copy, so the caller can read it while the service keeps reporting.
std::vector<ServiceStatus> SimServiceManager::reported() {
    std::lock_guard lock(mutex_);
    return reported_;
}

// Searches the whole history, so a state reported before the wait began still ends it at once.
void SimServiceManager::waitForState(uint32_t state) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] {
        for (const auto& s : reported_) {
            if (s.currentState == state) {
                return true;
            }
        }
        return false;
    });
}

void SimServiceManager::record(const ServiceStatus& status) {
    {
        std::lock_guard lock(mutex_);
        reported_.push_back(status);
    }
    // Notifies after unlocking, so woken waiters can take the lock immediately.
    cv_.notify_all();
}

}  // namespace tarvo::platform::sim
