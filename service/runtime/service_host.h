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

    void attach(RuntimeLifecycle& runtime);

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
    // What a stop shares with the console's control handler. The system runs that handler on
    // a thread of its own, which may still be waiting when main returns and destroys the host,
    // so the handler holds this state itself.
    struct StopState {
        std::mutex mutex;
        std::shared_ptr<platform::Event> stopEvent;
        // True from the console run's start until its runtime has been stopped.
        bool consoleRunActive = false;
        std::condition_variable consoleRunEnded;
        // The console banner waits for both: a started runtime and a listening channel.
        bool runtimeStarted = false;
        bool channelListening = false;
        bool bannerShown = false;

        void signal();
        bool handleConsoleCtrl(uint32_t ctrlType);
    };

    void channelListening();
    // Prints the banner once both halves are there; call with nothing locked.
    void showBannerWhenReady(bool runtimeStarted, bool channelListening);

    void print(const std::string& text);
    template <class... Args>
    void printf(const char* format, Args... args);

    std::shared_ptr<platform::Event> createStopEvent(uint32_t& error);
    void clearStopEvent();
    void endConsoleRun();
    void reportStatus(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint);

    HostPorts ports_;
    RuntimeLifecycle* runtime_ = nullptr;

    const std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();

    // Written by serviceMain and the control handler, which run on different threads.
    std::mutex statusMutex_;
    platform::ServiceStatus status_;
    std::unique_ptr<platform::ServiceStatusReporter> reporter_;
};

}  // namespace tarvo::tunnel
