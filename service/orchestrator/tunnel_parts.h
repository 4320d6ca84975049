#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/ipc/tunnel_config.h"
#include "service/logging/logger.h"
#include "service/netcfg/adapter_network_settings.h"
#include "service/ssh/ssh_session_config.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::tunnel {

// What the orchestrator needs of the SSH engine. Everything but the callbacks and the counters is
// called on the orchestrator's worker only; the counters are read from other threads too.
class SshTunnel {
  public:
    virtual ~SshTunnel() = default;
    // Bound once by the orchestrator; the engine calls them on its own threads. A failure or a
    // connected report names the session it belongs to (the id given to the start or restart
    // that made it), because a session can report before that call has returned, and a
    // replaced one can still report.
    virtual void setCallbacks(
        std::function<void(uint64_t sessionId, const std::string& error)> onFailure,
        std::function<void(uint64_t sessionId)> onConnected) = 0;
    // Adapter, network and session; true once the data plane is up and the handshake under way.
    virtual bool start(const SshSessionConfig& session, const AdapterNetworkSettings& network,
                       const std::string& adapterName, uint64_t sessionId) = 0;
    // New addresses, routes, DNS and bypass routes on the existing adapter.
    virtual bool reapplyNetwork(const SshSessionConfig& session,
                                const AdapterNetworkSettings& network) = 0;
    // A new session over the existing adapter.
    virtual bool restartSession(const SshSessionConfig& session, uint64_t sessionId) = 0;
    // Session, network settings and adapter removed; safe when nothing runs.
    virtual void stop(bool keepKeyPair) = 0;
    // True with the LUID when an adapter with an open packet session exists.
    virtual bool adapterLuid(platform::Luid& luid) = 0;
    virtual uint64_t rxBytes() = 0;
    virtual uint64_t txBytes() = 0;
    // Empty when there is none.
    virtual std::string publicKey() = 0;
    // A full tunnel's blocking rules are in place; any thread.
    virtual bool leakProtection() { return false; }
    // Why the last start failed, when it has a word of its own; empty otherwise.
    virtual std::string startError() { return {}; }
};

// One look at a running WireGuard data plane.
struct WireGuardCheck {
    std::string failure;         // empty while it can carry
    bool handshakeSeen = false;  // the server has answered since the adapter was made
};

// What the orchestrator needs of the WireGuard engine, all called on the worker (counters also
// from the dispatcher's thread and the orchestrator's counters thread).
class WireGuardTunnel {
  public:
    virtual ~WireGuardTunnel() = default;
    virtual bool start(const WireGuardConfig& config, const std::string& adapterName,
                       std::string& error) = 0;
    virtual bool updateDriverInPlace(const WireGuardConfig& config, std::string& error) = 0;
    virtual bool updateNetworkInPlace(const WireGuardConfig& config, std::string& error) = 0;
    // Safe when nothing runs.
    virtual void stop() = 0;
    virtual bool hasAdapter() = 0;
    virtual bool adapterUp() = 0;
    // Follows a physical path change; true when the adapter's MTU changed.
    virtual bool refreshAutoMtu() = 0;
    // Follows a physical path change: the bypass routes onto the current path.
    virtual bool refreshBypassRoutes() = 0;
    virtual WireGuardCheck checkDataPlane() = 0;
    // True with the LUID while an adapter is held.
    virtual bool adapterLuid(platform::Luid& luid) = 0;
    virtual uint64_t rxBytes() = 0;
    virtual uint64_t txBytes() = 0;
    // A full tunnel's blocking rules are in place; any thread.
    virtual bool leakProtection() { return false; }
};

// A change of the physical default path, as the path monitor reports it.
struct PathReport {
    std::string description;  // the snapshot's text form
    uint64_t sequence = 0;    // the monitor's baseline sequence when it was computed
};

// What the orchestrator needs of the physical path monitor.
class PathWatcher {
  public:
    virtual ~PathWatcher() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual uint64_t baselineSequence() = 0;
    virtual void setExcludedInterface(platform::Luid luid) = 0;
    virtual void clearExcludedInterface() = 0;
};

using PathWatcherFactory = std::function<std::unique_ptr<PathWatcher>(
    Logger logger, std::function<void(const PathReport&)> onPathChanged)>;

}  // namespace tarvo::tunnel
