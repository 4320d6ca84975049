#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/logging/log_sink.h"
#include "service/runtime/runtime.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/event.h"
#include "tarvo/platform/service_manager.h"

namespace tarvo::tunnel {

inline constexpr const char* kServiceName = "corvel_tunnel";
inline constexpr const char* kServiceDisplayName = "Corvel Tunnel Service";
inline constexpr uint32_t kUninstallStopWaitMs = 15000;
inline constexpr uint32_t kUninstallPollMs = 200;
// The system ends a console process this long after a close or shutdown event reached it.
inline constexpr std::chrono::milliseconds kConsoleCloseLimit{5000};

struct HostPorts {
    platform::ServiceManager& services;
    platform::Console& console;
    LogSink& log;
    // Removes a name-resolution rule left behind by an earlier run; given a logger that
    // prints straight to standard output.
    std::function<void(const Logger&)> removeStaleNrptRule;
};

// The program's four roles (install, uninstall, console run, service run) and the stop event
// that ends a run.
class ServiceHost {
  public:
    explicit ServiceHost(HostPorts ports);

    void attach(RuntimeLifecycle& runtime) { runtime_ = &runtime; }

    // Chooses the role by the first argument and returns the process exit code.
    int run(const std::vector<std::string>& args);

    int installService();
    int uninstallService();
    int runConsole();
    int runDispatcher();

    void serviceMain();
    void serviceControlHandler(uint32_t control);
    bool consoleCtrlHandler(uint32_t ctrlType);

    // Signals the stop event if a run is in progress; safe from any thread.
    void signalStop();

  private:
    void print(const std::string& text);
    template <class... Args>
    void printf(const char* format, Args... args);

    std::shared_ptr<platform::Event> createStopEvent(uint32_t& error);
    void clearStopEvent();
    void endConsoleRun();
    void waitForConsoleRunEnd();
    void reportStatus(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint);

    HostPorts ports_;
    RuntimeLifecycle* runtime_ = nullptr;

    std::mutex eventMutex_;
    std::shared_ptr<platform::Event> stopEvent_;
    // True from the console run's start until its runtime has been stopped.
    bool consoleRunActive_ = false;
    std::condition_variable consoleRunEnded_;

    // Written by serviceMain and the control handler, which run on different threads.
    std::mutex statusMutex_;
    platform::ServiceStatus status_;
    std::unique_ptr<platform::ServiceStatusReporter> reporter_;
};

}  // namespace tarvo::tunnel
