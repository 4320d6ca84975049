/*
 * Drives ServiceHost against a simulated service manager, console and file system and a scriptable
 * runtime, checking each role's exit code, console output and sequence of reported service states.
 * Runs that block are started with std::async and steered with promises: FakeRuntime can hold
 * start or stop open until the test releases it, so controls can be raised mid start-up or mid
 * teardown. Console tests wait for the banner before raising events, because it only appears once
 * start has returned and the stop event is in place.
 */
#include "service/runtime/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/sim/sim_files.h"
#include "tarvo/platform/sim/sim_service_manager.h"

namespace tarvo::tunnel {
namespace {

using namespace platform;
using sim::SimServiceManager;

// Counts starts and stops and can block in either until a test releases it; start reports
// listening synchronously unless listensAtStart is false.
class FakeRuntime final : public RuntimeLifecycle {
  public:
    bool startResult = true;
    // Set on every start, so each FakeRuntime supports one start: a second set_value would throw.
    std::promise<void> startEntered;
    std::shared_future<void> releaseStart;  // start blocks on it when set
    // Set only when releaseStop is valid, telling the test that stop has begun and is now held.
    std::promise<void> stopEntered;
    std::shared_future<void> releaseStop;  // stop blocks on it when set
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Counted after any release, so it tells a finished stop from one still held.
    std::atomic<int> stopsDone{0};
    bool listensAtStart = true;  // otherwise the test says when the channel listens
    std::function<void()> onListening;

    bool start() override {
        ++starts;
        startEntered.set_value();
        if (releaseStart.valid()) {
            releaseStart.wait();
        }
        // Listening is announced only on a successful start, after any held release.
        if (startResult && listensAtStart && onListening) {
            onListening();
        }
        return startResult;
    }
    void setOnListening(std::function<void()> callback) override {
        onListening = std::move(callback);
    }
    void stop() override {
        ++stops;
        if (releaseStop.valid()) {
            stopEntered.set_value();
            releaseStop.wait();
        }
        ++stopsDone;
    }
};

struct Host {
    // attach runs in the body because runtime is declared after host and so is constructed later.
    Host() : files(kWindowsPaths), sink({console, files, clock, kWindowsPaths}) {
        host.attach(runtime);
    }

    SimServiceManager services;
    sim::CaptureConsole console;
    sim::SimFileSystem files;
    sim::ManualClock clock;
    LogSink sink;
    std::vector<std::string> nrptLines;
    // The cleanup hook records that it ran and logs one line, which uninstall must send to
    // standard output.
    ServiceHost host{HostPorts{services, console, sink, [this](const Logger& log) {
                                   nrptLines.push_back("ran");
                                   log("netcfg: removed stale NRPT rule");
                               }}};
    FakeRuntime runtime;
};

// Seeds a running registration; pollsUntilStopped sets how many polls the simulated service takes
// to stop, and nullopt makes it never stop.
void installRunning(SimServiceManager& services, std::optional<int> pollsUntilStopped) {
    auto& s = services.services[kServiceName];
    s.definition.name = kServiceName;
    s.state = kServiceRunning;
    s.pollsUntilStopped = pollsUntilStopped;
}

TEST(ServiceHost, UnknownOrMisspelledRolesGoToTheDispatcher) {
    // Roles differing by case or suffix must not match; the dispatcher error makes the fallback
    // visible as exit 1.
    for (const auto& role : {"", "--INSTALL", "--Console", "install", "--uninstall2"}) {
        Host h;
        h.services.dispatcherError = kErrorFailedServiceControllerConnect;
        std::vector<std::string> args{"tarvo-tunnel-svc"};
        // The empty role adds no argument, covering the bare program name.
        if (*role != '\0') {
            args.emplace_back(role);
        }
        EXPECT_EQ(h.host.run(args), 1) << role;
        EXPECT_EQ(h.console.out(), "not started by SCM; use --console for foreground mode\n");
        EXPECT_TRUE(h.services.services.empty());
    }
}

TEST(ServiceHost, InstallRegistersTheFixedValuesOnceAndKeepsAnExistingService) {
    Host h;
    // Arguments after the role are ignored.
    EXPECT_EQ(h.host.run({"svc", "--install", "ignored"}), 0);
    EXPECT_EQ(h.console.out(), "installed corvel_tunnel\n");
    const auto& s = h.services.services.at("corvel_tunnel");
    EXPECT_EQ(s.definition.displayName, "Corvel Tunnel Service");
    EXPECT_EQ(s.definition.binaryPath, "\"C:\\Program Files\\Corvel\\tarvo-tunnel-svc.exe\"");
    EXPECT_EQ(s.definition.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
    // The host never sets these, so they hold the definition's defaults.
    EXPECT_EQ(s.definition.startType, kServiceDemandStart);
    EXPECT_EQ(s.definition.errorControl, kServiceErrorNormal);
    EXPECT_TRUE(s.sidUnrestricted);

    // A changed path proves the second install kept the existing registration instead of rewriting
    // it.
    h.services.exePath = "D:\\other.exe";
    EXPECT_EQ(h.host.installService(), 0);
    EXPECT_EQ(h.console.out(), "installed corvel_tunnel\nservice already exists\n");
    EXPECT_EQ(h.services.services.at("corvel_tunnel").definition.binaryPath,
              "\"C:\\Program Files\\Corvel\\tarvo-tunnel-svc.exe\"");
}

TEST(ServiceHost, InstallFailuresPrintTheErrorAndExitCode) {
    struct Case {
        const char* name;
        std::function<void(SimServiceManager&)> fault;
        int exitCode;
        std::string out;
    };
    // Each case injects one fault; only the SID failure still exits 0, after its warning.
    const Case cases[] = {
        {"path", [](auto& s) { s.pathError = 122; }, 1, "GetModuleFileName failed err=122\n"},
        {"scm", [](auto& s) { s.connectError = 5; }, 1,
         "OpenSCManager failed err=5 (需要管理员权限)\n"},
        {"create", [](auto& s) { s.createError = 1072; }, 1, "CreateService failed err=1072\n"},
        {"sid", [](auto& s) { s.sidError = 124; }, 0,
         "warn: set service SID type failed err=124\ninstalled corvel_tunnel\n"},
    };
    for (const auto& c : cases) {
        Host h;
        c.fault(h.services);
        EXPECT_EQ(h.host.installService(), c.exitCode) << c.name;
        EXPECT_EQ(h.console.out(), c.out) << c.name;
    }
}

TEST(ServiceHost, InstallAndUninstallNeedAServiceManager) {
    Host h;
    // Both roles refuse before any connection when no service manager exists.
    h.services.isAvailable = false;
    for (const auto& role : {"--install", "--uninstall"}) {
        EXPECT_EQ(h.host.run({"svc", role}), 1);
    }
    EXPECT_EQ(h.console.out(),
              "service installation is a Windows feature; use --console to run in the "
              "foreground\n"
              "service installation is a Windows feature; use --console to run in the "
              "foreground\n");
}

TEST(ServiceHost, UninstallOfAMissingServiceSucceedsWithoutCleanUp) {
    Host h;
    EXPECT_EQ(h.host.uninstallService(), 0);
    EXPECT_EQ(h.console.out(), "service not installed\n");
    EXPECT_TRUE(h.nrptLines.empty());
}

TEST(ServiceHost, UninstallStopsARunningServiceAndCleansUpThroughStandardOutput) {
    Host h;
    // The service stops after three polls, which yields three 200 ms sleeps.
    installRunning(h.services, 3);
    EXPECT_EQ(h.host.uninstallService(), 0);
    EXPECT_EQ(h.services.stopControlsSent, 1);
    EXPECT_EQ(h.services.sleeps, (std::vector<uint32_t>{200, 200, 200}));
    EXPECT_TRUE(h.services.services.empty());
    // The hook's line reaches the console directly with a newline added, before the final message.
    EXPECT_EQ(h.console.out(), "netcfg: removed stale NRPT rule\nuninstalled corvel_tunnel\n");
}

TEST(ServiceHost, UninstallGivesUpWaitingAfterFifteenSecondsAndDeletesAnyway) {
    Host h;
    installRunning(h.services, std::nullopt);
    EXPECT_EQ(h.host.uninstallService(), 0);
    // 15000 ms of waiting in 200 ms steps is 75 sleeps, then the warning.
    EXPECT_EQ(h.services.sleeps, std::vector<uint32_t>(75, 200));
    EXPECT_EQ(h.console.out(),
              "warning: service did not stop within 15000ms; deleting anyway (some cleanup may "
              "not have run)\nnetcfg: removed stale NRPT rule\nuninstalled corvel_tunnel\n");
}

TEST(ServiceHost, UninstallFailures) {
    {
        Host h;
        h.services.connectError = 5;
        EXPECT_EQ(h.host.uninstallService(), 1);
        EXPECT_EQ(h.console.out(), "OpenSCManager failed err=5\n");
    }
    {
        Host h;
        installRunning(h.services, 0);
        // With every query failing the host skips the stop and only deletes, which then fails.
        h.services.queryFails = true;  // no stop is attempted
        h.services.deleteError = 1072;
        EXPECT_EQ(h.host.uninstallService(), 1);
        EXPECT_EQ(h.services.stopControlsSent, 0);
        EXPECT_EQ(h.console.out(), "DeleteService failed err=1072\n");
        EXPECT_TRUE(h.nrptLines.empty());
    }
}

// Reduces reports to their states so whole sequences can be compared.
std::vector<uint32_t> states(const std::vector<ServiceStatus>& reported) {
    std::vector<uint32_t> out;
    for (const auto& s : reported) {
        out.push_back(s.currentState);
    }
    return out;
}

TEST(ServiceHost, ServiceRunReportsEachStateAndStopsOnTheStopControl) {
    Host h;
    auto run = std::async(std::launch::async, [&] { return h.host.run({"svc"}); });
    h.services.waitForState(kServiceRunning);
    // Interrogating while running re-reports running, giving the second running entry.
    h.services.control(kServiceControlInterrogate);
    h.services.control(kServiceControlStop);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(h.runtime.stops, 1);

    const auto r = h.services.reported();
    ASSERT_EQ(states(r),
              (std::vector<uint32_t>{kServiceStartPending, kServiceRunning, kServiceRunning,
                                     kServiceStopPending, kServiceStopped}));
    EXPECT_EQ(r[0].controlsAccepted, 0u);
    EXPECT_EQ(r[0].waitHint, 10000u);
    // 5 is the stop-and-shutdown mask, reported while running and while stopping.
    EXPECT_EQ(r[1].controlsAccepted, 5u);
    EXPECT_EQ(r[2].controlsAccepted, 5u);
    EXPECT_EQ(r[3].waitHint, 15000u);
    EXPECT_EQ(r[4].controlsAccepted, 5u);
    EXPECT_EQ(r[4].win32ExitCode, 0u);
    for (const auto& s : r) {
        EXPECT_EQ(s.serviceType, kServiceWin32OwnProcess);
    }
}

TEST(ServiceHost, InterrogationDuringStartUpReportsNoControls) {
    Host h;
    std::promise<void> release;
    // Holding start open keeps the status at start pending when the interrogation arrives.
    h.runtime.releaseStart = release.get_future().share();
    auto entered = h.runtime.startEntered.get_future();
    auto run = std::async(std::launch::async, [&] { return h.host.runDispatcher(); });
    entered.wait();
    h.services.control(kServiceControlInterrogate);
    release.set_value();
    h.services.waitForState(kServiceRunning);
    h.services.control(kServiceControlShutdown);
    EXPECT_EQ(run.get(), 0);
    const auto r = h.services.reported();
    ASSERT_GE(r.size(), 2u);
    // The second report is the interrogation's answer: still start pending, with no controls and
    // no wait hint.
    EXPECT_EQ(r[1].currentState, kServiceStartPending);
    EXPECT_EQ(r[1].controlsAccepted, 0u);
    EXPECT_EQ(r[1].waitHint, 0u);
}

TEST(ServiceHost, AFailedStartEndsStoppedWithGenFailure) {
    Host h;
    h.runtime.startResult = false;
    // The dispatcher run still returns 0; the failure shows only in the reported exit code.
    EXPECT_EQ(h.host.runDispatcher(), 0);
    const auto r = h.services.reported();
    ASSERT_EQ(states(r), (std::vector<uint32_t>{kServiceStartPending, kServiceStopped}));
    EXPECT_EQ(r[1].win32ExitCode, kErrorGenFailure);
    EXPECT_EQ(h.runtime.stops, 0);
}

TEST(ServiceHost, ShutdownRequestedByTheRuntimeEndsTheRunWithoutStopPending) {
    Host h;
    auto run = std::async(std::launch::async, [&] { return h.host.runDispatcher(); });
    h.services.waitForState(kServiceRunning);
    h.host.signalStop();  // what the orchestrator's shutdown callback does
    EXPECT_EQ(run.get(), 0);
    // Without the control handler no stop pending is reported between running and stopped.
    EXPECT_EQ(states(h.services.reported()),
              (std::vector<uint32_t>{kServiceStartPending, kServiceRunning, kServiceStopped}));
}

TEST(ServiceHost, ServiceMainWithoutRegistrationReportsNothing) {
    Host h;
    // Registration fails, so serviceMain returns at once, yet the dispatcher run still succeeds.
    h.services.registerFails = true;
    EXPECT_EQ(h.host.runDispatcher(), 0);
    EXPECT_TRUE(h.services.reported().empty());
    EXPECT_EQ(h.runtime.starts, 0);
}

TEST(ServiceHost, ConsoleStopsOnCtrlCBreakCloseAndShutdownButNotLogoff) {
    for (const uint32_t type : {kCtrlC, kCtrlBreak, kCtrlClose, kCtrlShutdown}) {
        Host h;
        auto entered = h.runtime.startEntered.get_future();
        auto run = std::async(std::launch::async, [&] { return h.host.run({"svc", "--console"}); });
        entered.wait();
        // The banner follows a successful start; wait for it before raising the event.
        while (h.console.out().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Logoff is declined and must not end the run: it is still going 20 ms later.
        EXPECT_FALSE(h.console.raise(kCtrlLogoff));
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        EXPECT_TRUE(h.console.raise(type));
        EXPECT_EQ(run.get(), 0) << type;
        // Only the banner reached the console.
        EXPECT_EQ(h.console.out(), "running in console mode, Ctrl+C to stop\n");
        EXPECT_EQ(h.runtime.stops, 1);
    }
}

TEST(ServiceHost, ConsoleCloseAndShutdownHoldTheHandlerUntilTheRuntimeIsDown) {
    for (const uint32_t type : {kCtrlClose, kCtrlShutdown}) {
        Host h;
        std::promise<void> releaseStop;
        // Holding stop open shows that a close handler has not returned while teardown runs.
        h.runtime.releaseStop = releaseStop.get_future().share();
        auto stopEntered = h.runtime.stopEntered.get_future();
        auto run = std::async(std::launch::async, [&] { return h.host.run({"svc", "--console"}); });
        while (h.console.out().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Raised on its own thread because a close or shutdown handler blocks until the run ends.
        auto handled = std::async(std::launch::async, [&] { return h.console.raise(type); });
        stopEntered.wait();
        // The system would end the process on return, cutting the teardown short.
        EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << type;
        releaseStop.set_value();
        EXPECT_TRUE(handled.get());
        // The handler returned only after stop had fully finished.
        EXPECT_EQ(h.runtime.stopsDone, 1) << type;
        EXPECT_EQ(run.get(), 0);
    }
}

// A client connects on the banner, so it must not come before the channel listens.
TEST(ServiceHost, TheConsoleBannerWaitsForTheChannelToListen) {
    Host h;
    // The channel listens only when the test calls onListening itself.
    h.runtime.listensAtStart = false;
    auto entered = h.runtime.startEntered.get_future();
    auto run = std::async(std::launch::async, [&] { return h.host.run({"svc", "--console"}); });
    // Ends the run however the test ends, or the future would wait for it for ever.
    const std::shared_ptr<void> stopRun(nullptr, [&](void*) { h.console.raise(kCtrlC); });
    entered.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Start returned 100 ms ago, but the banner still waits for the channel.
    EXPECT_EQ(h.console.out(), "");
    ASSERT_TRUE(h.runtime.onListening) << "the host must ask to hear when the channel listens";
    h.runtime.onListening();  // what the server's thread does once it listens
    EXPECT_EQ(h.console.out(), "running in console mode, Ctrl+C to stop\n");
    // A second listening call prints nothing more.
    h.runtime.onListening();
    EXPECT_TRUE(h.console.raise(kCtrlC));
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(h.console.out(), "running in console mode, Ctrl+C to stop\n");
}

// The system's handler thread can outlive main and the host: a close event that waits for the
// end of the run, and any event after the host is gone, must reach only live state (the address
// sanitizer sees the difference).
TEST(ServiceHost, TheConsoleHandlerOutlivesTheHost) {
    for (const uint32_t type : {kCtrlClose, kCtrlShutdown}) {
        SimServiceManager services;
        sim::CaptureConsole console;
        sim::SimFileSystem files(kWindowsPaths);
        sim::ManualClock clock;
        LogSink sink({console, files, clock, kWindowsPaths});
        FakeRuntime runtime;
        // No cleanup hook; the host lives on the heap so the test can destroy it while the handler
        // thread may still be waiting.
        auto host = std::make_unique<ServiceHost>(HostPorts{services, console, sink, {}});
        host->attach(runtime);
        std::promise<void> releaseStop;
        runtime.releaseStop = releaseStop.get_future().share();
        auto stopEntered = runtime.stopEntered.get_future();
        auto run = std::async(std::launch::async, [&] { return host->run({"svc", "--console"}); });
        while (console.out().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto handled = std::async(std::launch::async, [&] { return console.raise(type); });
        stopEntered.wait();
        releaseStop.set_value();
        EXPECT_EQ(run.get(), 0);
        host.reset();  // main returns
        EXPECT_TRUE(handled.get()) << type;
        // After destruction, events still reach the shared state: stop requests are accepted but
        // find no event, and logoff is still declined.
        EXPECT_TRUE(console.raise(type)) << type;
        EXPECT_TRUE(console.raise(kCtrlC)) << type;
        EXPECT_FALSE(console.raise(kCtrlLogoff)) << type;
    }
}

TEST(ServiceHost, ConsoleModeRoutesLogLinesToStandardOutput) {
    Host h;
    // The start fails so runConsole returns at once, leaving console mode on for the log line that
    // follows.
    h.runtime.startResult = false;
    h.sink.setLoggingEnabled(true);
    EXPECT_EQ(h.host.runConsole(), 1);
    h.sink.logMessage("orchestrator: state -> idle");
    // The log line appears on standard output with the program prefix.
    EXPECT_EQ(h.console.out(), "[tarvo-tunnel-svc] orchestrator: state -> idle\n");
}

}  // namespace
}  // namespace tarvo::tunnel
