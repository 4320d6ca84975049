#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/logging/logger.h"
#include "service/netcfg/adapter_network_settings.h"
#include "service/netcfg/net_cfg.h"
#include "service/ssh/ssh_session_client.h"
#include "service/ssh/ssh_session_config.h"
#include "service/ssh/wintun_adapter.h"
#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/registry.h"

namespace tarvo::tunnel {

// What the engine runs on; the defaults are the real ones.
struct SshEnginePorts {
    platform::DynamicLibraries& libraries;
    platform::IpStack& ipStack;
    platform::Registry& registry;
    NetCfgClock netCfgClock = steadyNetCfgClock();
    // Null: a real SshTunClient over the native sockets.
    std::unique_ptr<SshSessionClient> client;
    // Where the bypass routes are recorded until undone; may be null.
    ChangeJournal* journal = nullptr;
    // The packet filter that holds a full tunnel's leak protection; null: none.
    platform::Firewall* firewall = nullptr;
};

// The SSH data plane: one Wintun adapter, its network configuration and bypass routes, and the
// SSH session that carries its packets. Driven from one owner thread (the orchestrator's
// worker); it reports from the session thread through the two callbacks. Each failure names
// the session it belongs to, and so does a connected report: the id given to the start or
// restart that made it.
class SshEngine {
  public:
    using FailureCallback = std::function<void(uint64_t sessionId, const std::string& text)>;
    using ConnectedCallback = std::function<void(uint64_t sessionId)>;

    SshEngine(Logger logger, SshEnginePorts ports);
    ~SshEngine();
    SshEngine(const SshEngine&) = delete;
    SshEngine& operator=(const SshEngine&) = delete;

    // Set before the first start.
    void setCallbacks(FailureCallback onFailure, ConnectedCallback onConnected);

    bool start(const SshSessionConfig& config, const AdapterNetworkSettings& settings,
               const std::u16string& adapterName, uint64_t sessionId);
    void stop();
    // stop, and the key pair goes.
    void shutdown();
    bool restartSession(const SshSessionConfig& config, uint64_t sessionId);
    bool reapplyNetwork(const SshSessionConfig& config, const AdapterNetworkSettings& settings);

    bool hasSession() const;
    bool adapterLuid(platform::Luid& luid) const;
    std::string publicKey();
    uint64_t rxBytes() const;
    uint64_t txBytes() const;
    // The blocking rules of a full tunnel are in place; any thread.
    bool leakProtectionOn() const { return leakProtectionOn_.load(); }
    // Why the last start failed when it has a word of its own; empty otherwise.
    const std::string& startError() const { return startError_; }

  private:
    // Leak protection on for a full tunnel (routes covering half of IPv4 or more), off
    // otherwise.
    bool syncLeakProtection(const SshSessionConfig& config, platform::Luid luid);
    // A host name in a full tunnel is looked up once and its address kept: the blocking rules
    // stop DNS to the physical network's resolver, so a later lookup could not be answered, and
    // the rules, the bypass route and the session must all name the same address. Nothing is
    // pinned for an address or a tunnel that is not full. False and the lookup's failure text.
    bool pinEndpoint(const SshSessionConfig& config, const std::vector<RoutePrefix>& routes,
                     std::string& error);
    // Where the session connects: the pinned address, or the host as given.
    const std::string& endpointAddress(const SshSessionConfig& config) const;
    // The endpoint for the log: the host, and the pinned address beside a name.
    std::string endpointLabel(const SshSessionConfig& config) const;
    bool isCapturedByRoutes(const std::string& text) const;
    bool installBypasses(const SshSessionConfig& config, platform::Luid luid);
    bool startClient(const SshSessionConfig& config, uint64_t sessionId);
    void handleClientState(const std::string& word, uint64_t sessionId);
    void handleClientResult(const std::string& text, uint64_t sessionId);
    void bankClientCounters();
    void tearDown();
    void log(const std::string& text) const;

    Logger logger_;
    FailureCallback onFailure_;
    ConnectedCallback onConnected_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failureReported_{false};
    std::vector<std::string> managerIps_;
    std::vector<std::string> managerBypasses_;
    std::string endpointBypass_;
    std::string pinnedHost_;
    std::string pinnedAddress_;  // empty: nothing pinned
    std::vector<RoutePrefix> tunnelRoutes_;
    std::vector<std::string> dnsServers_;  // of the settings last applied
    std::atomic<bool> leakProtectionOn_{false};
    std::string startError_;

    platform::DynamicLibraries& libraries_;
    platform::IpStack& ipStack_;
    platform::Registry& registry_;
    NetCfgClock netCfgClock_;
    ChangeJournal* journal_;
    platform::Firewall* firewall_;

    std::unique_ptr<WintunAdapter> wintun_;
    std::unique_ptr<NetCfg> netCfg_;
    std::unique_ptr<SshSessionClient> client_;
    // The banked counts and whether the client's belong to the tunnel change together, so a
    // reader never sees a session's bytes missing or counted twice.
    mutable std::mutex countersMutex_;
    uint64_t bankedRxBytes_ = 0;
    uint64_t bankedTxBytes_ = 0;
    bool clientCounting_ = false;
};

}  // namespace tarvo::tunnel
