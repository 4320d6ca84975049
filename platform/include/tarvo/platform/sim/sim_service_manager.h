#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tarvo/platform/service_manager.h"

namespace tarvo::platform::sim {

// An in-memory service manager with fault injection, for unit tests.
class SimServiceManager final : public ServiceManager {
  public:
    struct Service {
        ServiceDefinition definition;
        uint32_t state = kServiceStopped;
        bool sidUnrestricted = false;
        bool markedForDeletion = false;
        // Stop controls after which the service reports stopped; nullopt: it never stops.
        std::optional<int> pollsUntilStopped = 0;
    };

    // Faults: a non-zero code makes the operation fail with it.
    uint32_t pathError = 0;
    uint32_t connectError = 0;
    uint32_t createError = 0;
    uint32_t openError = 0;
    uint32_t sidError = 0;
    uint32_t deleteError = 0;
    bool queryFails = false;
    bool queryConfigFails = false;
    uint32_t dispatcherError = 0;
    bool registerFails = false;
    std::string exePath = "C:\\Program Files\\Corvel\\tarvo-tunnel-svc.exe";

    std::map<std::string, Service> services;
    std::vector<uint32_t> sleeps;
    int stopControlsSent = 0;

    bool isAvailable = true;

    bool available() const override { return isAvailable; }
    std::string executablePath(uint32_t& error) override;
    std::unique_ptr<ServiceControlManager> connect(uint32_t& error) override;
    bool queryStartType(const std::string& name, uint32_t& startType) override;
    uint32_t runDispatcher(const std::string& name, std::function<void()> serviceMain) override;
    std::unique_ptr<ServiceStatusReporter> registerControlHandler(
        const std::string& name, std::function<void(uint32_t)> handler) override;
    void sleepMs(uint32_t ms) override;

    // Delivers a control to the registered handler, as the service manager does.
    void control(uint32_t code);
    // Every status reported so far, in order.
    std::vector<ServiceStatus> reported();
    // Blocks until a status with the state has been reported.
    void waitForState(uint32_t state);

  private:
    friend class SimInstalledService;
    friend class SimReporter;
    void record(const ServiceStatus& status);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void(uint32_t)> handler_;
    std::vector<ServiceStatus> reported_;
};

}  // namespace tarvo::platform::sim
