/*
 * Adapts SshEngine to the orchestrator's SshTunnel interface. It builds the engine over native
 * platform ports and forwards each call to it. The constructor creates a native IP stack first and
 * hands the engine a reference to it. stop either ends the session and keeps the client's key
 * pair, or also discards the key pair.
 */
#include "service/runtime/ssh_engine_tunnel.h"

#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

SshEngineTunnel::SshEngineTunnel(Logger logger, ChangeJournal* journal,
                                 platform::Firewall* firewall)
    : stack_(platform::createNativeIpStack(logger)),
      engine_(logger, SshEnginePorts{platform::nativeDynamicLibraries(), *stack_,
                                     platform::nativeRegistry(), steadyNetCfgClock(), nullptr,
                                     journal, firewall}) {}

void SshEngineTunnel::setCallbacks(std::function<void(uint64_t, const std::string&)> onFailure,
                                   std::function<void(uint64_t)> onConnected) {
    engine_.setCallbacks(std::move(onFailure), std::move(onConnected));
}

bool SshEngineTunnel::start(const SshSessionConfig& session, const AdapterNetworkSettings& network,
                            const std::string& adapterName, uint64_t sessionId) {
    // The adapter name comes in as UTF-8, and the engine takes it as UTF-16.
    return engine_.start(session, network, platform::utf8ToUtf16(adapterName), sessionId);
}

bool SshEngineTunnel::reapplyNetwork(const SshSessionConfig& session,
                                     const AdapterNetworkSettings& network) {
    return engine_.reapplyNetwork(session, network);
}

bool SshEngineTunnel::restartSession(const SshSessionConfig& session, uint64_t sessionId) {
    return engine_.restartSession(session, sessionId);
}

void SshEngineTunnel::stop(bool keepKeyPair) {
    // True calls only stop, which leaves the client's key pair in place. False calls shutdown,
    // which stops and then discards the key pair.
    if (keepKeyPair) {
        engine_.stop();
    } else {
        engine_.shutdown();
    }
}

bool SshEngineTunnel::adapterLuid(platform::Luid& luid) {
    // An adapter that exists but has no running session still reports no LUID here.
    return engine_.hasSession() && engine_.adapterLuid(luid);
}

}  // namespace tarvo::tunnel
