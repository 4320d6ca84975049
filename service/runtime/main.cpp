/*
 * Starts the service process: it picks a state folder, builds the change journal and the one
 * packet filter, fills RuntimeDeps with factories and start-up steps over the native platform, and
 * hands the resulting Runtime to a ServiceHost, which runs it. The Runtime calls those factories
 * and steps later, from its own start, so everything they capture by reference (host, journal,
 * firewall) must live on main's stack until host.run returns. The stale NRPT clean-up lambda is
 * shared by the host and by the start-up steps.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "service/logging/log_sink.h"
#include "service/netcfg/net_cfg.h"
#include "service/runtime/host_checks.h"
#include "service/runtime/path_monitor_watcher.h"
#include "service/runtime/runtime.h"
#include "service/runtime/service_host.h"
#include "service/runtime/ssh_engine_tunnel.h"
#include "service/runtime/state_folder.h"
#include "service/runtime/wireguard_engine_tunnel.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/control_channel.h"
#include "tarvo/platform/firewall.h"
#include "tarvo/platform/process_host.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/service_manager.h"
#include "tarvo/platform/state_files.h"

int main(int argc, char** argv) {
    using namespace tarvo;
    const std::vector<std::string> args(argv, argv + argc);

    // A rule a crashed run left behind goes at start-up and at uninstall.
    const auto removeStaleNrptRule = [](const tunnel::Logger& logger) {
        tunnel::removeStaleNrptRule(platform::nativeRegistry(), logger);
    };
    tunnel::ServiceHost host(tunnel::HostPorts{platform::nativeServiceManager(),
                                               platform::nativeConsole(), tunnel::processLogSink(),
                                               removeStaleNrptRule});

    std::string stateFolder;
    std::string stateFolderError;
    // chooseStateFolder is given the arguments, the environment variable (null when it is unset)
    // and the platform default; if none yields a folder, the error goes to stdout and the process
    // exits with 1 before any service work starts.
    if (!tunnel::chooseStateFolder(args, std::getenv(tunnel::kStateFolderVariable),
                                   platform::defaultStateFolder(), stateFolder, stateFolderError)) {
        platform::nativeConsole().writeStdout(stateFolderError + "\n");
        return 1;
    }
    // What start-up undoes must reach the log even before the client switches logging on.
    tunnel::ChangeJournal journal(
        [](const std::string& text) { tunnel::processLogSink().logMessageHeld(text); },
        platform::nativeStateFiles(), stateFolder);

    // One packet filter for both engines: only one tunnel runs at a time, and the rule set is
    // the service's one.
    const std::unique_ptr<platform::Firewall> firewall =
        platform::createNativeFirewall(tunnel::processLogger());

    tunnel::RuntimeDeps deps;
    deps.logger = tunnel::processLogger();
    deps.logSink = &tunnel::processLogSink();
    // Captures host by reference; host is declared before runtime, so it is still alive whenever
    // the runtime can call this.
    deps.requestShutdown = [&host] { host.signalStop(); };
    deps.makeEndpoint = [] { return platform::nativeChannelEndpoint(); };
    deps.makeObserverEndpoint = [] {
        // The observer endpoint gets an empty first argument and the instance count the observer
        // server declares for itself.
        return platform::nativeObserverEndpoint({}, tunnel::ObserverServer::kEndpointInstances);
    };
    // Called on each Runtime start, so each start gets fresh engines; both share the one journal
    // and the one firewall, whose pointer stays valid because firewall lives until main returns.
    deps.makeOrchestratorParts = [&journal, &firewall](const tunnel::Logger& logger) {
        tunnel::OrchestratorParts parts;
        parts.ssh = std::make_unique<tunnel::SshEngineTunnel>(logger, &journal, firewall.get());
        parts.wireGuard =
            std::make_unique<tunnel::WireGuardEngineTunnel>(logger, &journal, firewall.get());
        parts.makePathWatcher = tunnel::makeNativePathWatcher;
        return parts;
    };
    deps.steps.checkDnsClientService = [](const tunnel::Logger& logger) {
        tunnel::checkDnsClientService(platform::nativeServiceManager(), logger);
    };
    deps.steps.checkNetKvmDriver = [](const tunnel::Logger& logger) {
        tunnel::checkNetKvmDriver(platform::nativeProcessHost(), logger);
    };
    deps.steps.replayChangeJournal = [&journal, &firewall](const tunnel::Logger& logger) {
        // Replay happens only if the journal opens, and then over an IP stack made for this replay
        // alone.
        if (journal.open()) {
            auto stack = platform::createNativeIpStack(logger);
            journal.replay(*stack, platform::nativeRegistry(), firewall.get());
        }
    };
    deps.steps.removeStaleNrptRule = removeStaleNrptRule;
    deps.steps.hardenPrivileges = [](const tunnel::Logger& logger) {
        tunnel::hardenPrivileges(platform::nativeProcessHost(), logger);
    };
    tunnel::Runtime runtime(std::move(deps));
    // The runtime is attached before run, so the host has it to start and stop.
    host.attach(runtime);
    return host.run(args);
}
