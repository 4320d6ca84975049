#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/service_manager.h"

namespace tarvo::platform {

namespace {

// Linux has no service manager of this kind: the service runs only in console mode here.
class UnavailableServiceManager final : public ServiceManager {
  public:
    bool available() const override { return false; }

    std::string executablePath(uint32_t& error) override {
        char buffer[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
            error = static_cast<uint32_t>(errno);
            return {};
        }
        error = 0;
        return std::string(buffer, static_cast<size_t>(n));
    }

    std::unique_ptr<ServiceControlManager> connect(uint32_t& error) override {
        error = kErrorCallNotImplemented;
        return nullptr;
    }

    // No Dnscache or any other service of this kind to ask about.
    bool queryStartType(const std::string&, uint32_t&) override { return false; }

    // A process not started by a service manager: the answer Windows gives such a process.
    uint32_t runDispatcher(const std::string&, std::function<void()>) override {
        return kErrorFailedServiceControllerConnect;
    }

    std::unique_ptr<ServiceStatusReporter> registerControlHandler(
        const std::string&, std::function<void(uint32_t)>) override {
        return nullptr;
    }

    void sleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

ServiceManager& nativeServiceManager() {
    static UnavailableServiceManager manager;
    return manager;
}

}  // namespace tarvo::platform
