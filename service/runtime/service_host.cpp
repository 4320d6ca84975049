/*
 * Turns the process's command-line role into one of four runs: registering the service, removing
 * it, running the runtime in the foreground until a console control event, or handing control to
 * the service dispatcher, whose serviceMain runs the runtime until a stop control arrives. Both
 * kinds of run share one stop event kept in the shared StopState. createStopEvent must come before
 * the runtime starts. signalStop or the console handler then sets the event, and the waiting
 * thread stops the runtime and clears it. Service status goes out through a reporter guarded by
 * statusMutex_, which both serviceMain and the control handler thread write.
 */
#include "service/runtime/service_host.h"

#include <atomic>
#include <cstdio>

#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

namespace {

// The mask reported while running and stopping; start pending reports 0 instead, so stop and
// shutdown are not offered before the runtime is up.
constexpr uint32_t kAcceptStopAndShutdown =
    platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;

}  // namespace

ServiceHost::ServiceHost(HostPorts ports) : ports_(std::move(ports)) {}

void ServiceHost::print(const std::string& text) {
    ports_.console.writeStdout(text);
}

template <class... Args>
void ServiceHost::printf(const char* format, Args... args) {
    char buffer[512];
    // snprintf returns the length the whole text would need, not what fit: a 600-character result
    // gives n=600, so the copy is clamped to 511 bytes, the buffer less its terminator; n<=0
    // prints nothing.
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0) {
        print(std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1)));
    }
}

int ServiceHost::run(const std::vector<std::string>& args) {
    // Only the first argument counts, matched exactly and case-sensitively; no argument or any
    // other text falls through to the dispatcher.
    const std::string role = args.size() > 1 ? args[1] : std::string();
    // Checked before either role connects, so neither touches a missing service manager; --console
    // passes on every platform.
    if ((role == "--install" || role == "--uninstall") && !ports_.services.available()) {
        print(
            "service installation is a Windows feature; use --console to run in the "
            "foreground\n");
        return 1;
    }
    if (role == "--install") {
        return installService();
    }
    if (role == "--uninstall") {
        return uninstallService();
    }
    if (role == "--console") {
        return runConsole();
    }
    return runDispatcher();
}

int ServiceHost::installService() {
    uint32_t error = 0;
    const std::string exe = ports_.services.executablePath(error);
    if (exe.empty()) {
        printf("GetModuleFileName failed err=%lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    auto scm = ports_.services.connect(error);
    if (!scm) {
        printf("OpenSCManager failed err=%lu (需要管理员权限)\n",
               static_cast<unsigned long>(error));
        return 1;
    }
    platform::ServiceDefinition definition;
    definition.name = kServiceName;
    definition.displayName = kServiceDisplayName;
    // Quoted so a path containing spaces is taken as one executable path.
    definition.binaryPath = "\"" + exe + "\"";
    definition.dependencies = {"Nsi", "TcpIp"};
    auto service = scm->create(definition, error);
    if (!service) {
        // An existing registration counts as success and is left unchanged, old binary path
        // included, so a repeated install exits 0.
        if (error == platform::kErrorServiceExists) {
            print("service already exists\n");
            return 0;
        }
        printf("CreateService failed err=%lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    // Only warns: the service stays installed and the exit code is still 0.
    if (const uint32_t sidError = service->setUnrestrictedSidType(); sidError != 0) {
        printf("warn: set service SID type failed err=%lu\n", static_cast<unsigned long>(sidError));
    }
    printf("installed %s\n", kServiceName);
    return 0;
}

int ServiceHost::uninstallService() {
    uint32_t error = 0;
    auto scm = ports_.services.connect(error);
    if (!scm) {
        printf("OpenSCManager failed err=%lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    auto service = scm->open(kServiceName, error);
    // Any open failure is reported as not installed and exits 0, without running the NRPT cleanup.
    if (!service) {
        print("service not installed\n");
        return 0;
    }
    uint32_t state = 0;
    // If the query fails, the stop and wait are skipped and deletion follows at once.
    if (service->queryState(state) && state != platform::kServiceStopped) {
        service->sendStop();
        uint32_t waited = 0;
        // Polls until stopped or until the waited time reaches the limit: 15000/200 allows at most
        // 75 sleeps.
        while (service->queryState(state) && state != platform::kServiceStopped &&
               waited < kUninstallStopWaitMs) {
            ports_.services.sleepMs(kUninstallPollMs);
            waited += kUninstallPollMs;
        }
        // Queried again so the warning appears only when the service is still not stopped after
        // the wait.
        if (service->queryState(state) && state != platform::kServiceStopped) {
            printf(
                "warning: service did not stop within %lums; deleting anyway (some cleanup "
                "may not have run)\n",
                static_cast<unsigned long>(kUninstallStopWaitMs));
        }
    }
    // A failed delete returns 1 before the NRPT cleanup runs; a successful one proceeds even if
    // the service never stopped.
    if (const uint32_t deleteError = service->remove(); deleteError != 0) {
        printf("DeleteService failed err=%lu\n", static_cast<unsigned long>(deleteError));
        return 1;
    }
    if (ports_.removeStaleNrptRule) {
        // Bypasses the log sink on purpose: the admin running uninstall sees every line.
        ports_.removeStaleNrptRule([this](const std::string& text) { print(text + "\n"); });
    }
    printf("uninstalled %s\n", kServiceName);
    return 0;
}

void ServiceHost::attach(RuntimeLifecycle& runtime) {
    runtime_ = &runtime;
    // Supplies the listening half of the banner condition; showBannerWhenReady locks the shared
    // state, so the runtime can call this from its own thread.
    runtime.setOnListening([this] { channelListening(); });
}

std::shared_ptr<platform::Event> ServiceHost::createStopEvent(uint32_t& error) {
    // Published under the mutex so a concurrent signal sees either no event or this one; a null
    // result still replaces the previous event.
    std::shared_ptr<platform::Event> event = platform::Event::create(error);
    std::lock_guard lock(stop_->mutex);
    stop_->stopEvent = event;
    return event;
}

void ServiceHost::clearStopEvent() {
    std::lock_guard lock(stop_->mutex);
    stop_->stopEvent.reset();
}

void ServiceHost::endConsoleRun() {
    {
        std::lock_guard lock(stop_->mutex);
        // Cleared under the lock before notifying, so a close handler waiting on consoleRunEnded
        // finds the flag false when it wakes.
        stop_->consoleRunActive = false;
    }
    stop_->consoleRunEnded.notify_all();
}

void ServiceHost::StopState::signal() {
    std::lock_guard lock(mutex);
    // With no current event (before a run or after clearStopEvent) the request is dropped, not
    // queued.
    if (stopEvent) {
        stopEvent->set();
    }
}

void ServiceHost::signalStop() {
    stop_->signal();
}

void ServiceHost::channelListening() {
    showBannerWhenReady(false, true);
}

void ServiceHost::showBannerWhenReady(bool runtimeStarted, bool channelListening) {
    {
        std::lock_guard lock(stop_->mutex);
        StopState& s = *stop_;
        // Flags only accumulate, so the two halves may arrive in either order; whichever call
        // completes the set prints, bannerShown keeps it to one line, and the print happens after
        // the lock is released.
        s.runtimeStarted = s.runtimeStarted || runtimeStarted;
        s.channelListening = s.channelListening || channelListening;
        if (!s.consoleRunActive || !s.runtimeStarted || !s.channelListening || s.bannerShown) {
            return;
        }
        s.bannerShown = true;
    }
    // A client that connects on this line is served: the channel listens already.
    print("running in console mode, Ctrl+C to stop\n");
}

int ServiceHost::runConsole() {
    ports_.log.setConsoleMode(true);
    uint32_t error = 0;
    // Created before start, so a Ctrl+C during start-up is not lost.
    auto stopEvent = createStopEvent(error);
    if (!stopEvent) {
        printf("CreateEvent failed err=%lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    {
        // Reset per run so an earlier run's flags cannot show or suppress this run's banner.
        std::lock_guard lock(stop_->mutex);
        stop_->consoleRunActive = true;
        stop_->runtimeStarted = false;
        stop_->channelListening = false;
        stop_->bannerShown = false;
    }
    ports_.console.setControlHandler(
        [state = stop_](uint32_t type) { return state->handleConsoleCtrl(type); });
    // On a failed start the run still ends, releasing any waiting close handler; the runtime is
    // not stopped.
    if (runtime_ == nullptr || !runtime_->start()) {
        clearStopEvent();
        endConsoleRun();
        return 1;
    }
    showBannerWhenReady(true, false);
    stopEvent->wait();
    // The runtime stops before endConsoleRun, which is the point a close or shutdown handler waits
    // for.
    runtime_->stop();
    clearStopEvent();
    endConsoleRun();
    return 0;
}

bool ServiceHost::consoleCtrlHandler(uint32_t ctrlType) {
    return stop_->handleConsoleCtrl(ctrlType);
}

bool ServiceHost::StopState::handleConsoleCtrl(uint32_t ctrlType) {
    switch (ctrlType) {
        case platform::kCtrlC:
        case platform::kCtrlBreak:
            signal();
            return true;
        case platform::kCtrlClose:
        case platform::kCtrlShutdown: {
            // The system ends the process as soon as the handler returns: returning before the
            // runtime is down would leave routes, DNS and the NRPT rule behind.
            signal();
            std::unique_lock lock(mutex);
            // Waits at most kConsoleCloseLimit for the run to end, then returns true whether or
            // not it did.
            consoleRunEnded.wait_for(lock, kConsoleCloseLimit,
                                     [this] { return !consoleRunActive; });
            return true;
        }
        default:
            return false;  // logoff: the default handling applies
    }
}

int ServiceHost::runDispatcher() {
    // The dispatcher returns as soon as the stopped status is reported, while serviceMain may
    // still be unwinding on its own thread; the host must outlive that.
    uint32_t error = 0;
    std::shared_ptr<platform::Event> finished = platform::Event::create(error);
    // Shared with the callback: if the dispatcher never calls serviceMain, nothing sets finished,
    // so the wait is skipped.
    auto started = std::make_shared<std::atomic<bool>>(false);
    const uint32_t result = ports_.services.runDispatcher(kServiceName, [this, finished, started] {
        started->store(true);
        serviceMain();
        if (finished) {
            finished->set();
        }
    });
    // Any nonzero dispatcher result exits 1 with the console hint.
    if (result != 0) {
        print("not started by SCM; use --console for foreground mode\n");
        return 1;
    }
    if (finished && started->load()) {
        finished->wait();
    }
    return 0;
}

// Changes only the three fields given, so a win32ExitCode set by serviceMain survives into the
// stopped report.
void ServiceHost::reportStatus(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint) {
    std::lock_guard lock(statusMutex_);
    status_.currentState = state;
    status_.controlsAccepted = controlsAccepted;
    status_.waitHint = waitHint;
    if (reporter_) {
        reporter_->report(status_);
    }
}

void ServiceHost::serviceMain() {
    auto reporter = ports_.services.registerControlHandler(
        kServiceName, [this](uint32_t control) { serviceControlHandler(control); });
    // Without a reporter nothing is reported and the runtime never starts.
    if (!reporter) {
        return;
    }
    {
        std::lock_guard lock(statusMutex_);
        reporter_ = std::move(reporter);
        // Fresh status per run, so an earlier exit code cannot carry over.
        status_ = platform::ServiceStatus{};
    }
    reportStatus(platform::kServiceStartPending, 0, 10000);

    uint32_t error = 0;
    auto stopEvent = createStopEvent(error);
    // Any of the three failures records the generic failure code and skips stop, since the runtime
    // never started.
    if (!stopEvent || runtime_ == nullptr || !runtime_->start()) {
        std::lock_guard lock(statusMutex_);
        status_.win32ExitCode = platform::kErrorGenFailure;
    } else {
        reportStatus(platform::kServiceRunning, kAcceptStopAndShutdown, 0);
        stopEvent->wait();
        runtime_->stop();
    }
    clearStopEvent();
    reportStatus(platform::kServiceStopped, kAcceptStopAndShutdown, 0);
    std::lock_guard lock(statusMutex_);
    // Dropped under the lock, so a control handled later sees no reporter and reports nothing.
    reporter_.reset();
}

void ServiceHost::serviceControlHandler(uint32_t control) {
    switch (control) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown:
            // Stop pending is reported before signalling, so it precedes the stopped report; a
            // stop requested directly through signalStop skips this state.
            reportStatus(platform::kServiceStopPending, kAcceptStopAndShutdown, 15000);
            signalStop();
            break;
        case platform::kServiceControlInterrogate: {
            std::lock_guard lock(statusMutex_);
            const bool starting = status_.currentState == platform::kServiceStartPending;
            status_.waitHint = 0;
            // Re-reports the current state with no wait hint; during start-up it keeps controls at
            // 0.
            status_.controlsAccepted = starting ? 0 : kAcceptStopAndShutdown;
            if (reporter_) {
                reporter_->report(status_);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace tarvo::tunnel
