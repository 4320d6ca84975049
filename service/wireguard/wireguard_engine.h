#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/ipc/tunnel_config.h"
#include "service/logging/logger.h"
#include "service/netcfg/net_cfg.h"
#include "service/wireguard/handshake_watch.h"
#include "service/wireguard/wireguard_api.h"
#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/service_manager.h"

namespace tarvo::tunnel {

// The fixed GUID the WireGuard adapter is created with, the same in every build and distinct
// from the Wintun adapter's.
inline constexpr wgnt::Guid kWireGuardAdapterGuid = {
    0x8e41d2a6, 0x73b0, 0x4c95, {0xb1, 0x2f, 0x6a, 0x0e, 0xd4, 0x39, 0x87, 0x5c}};

inline constexpr const char16_t* kWireGuardTunnelType = u"Corvel";

// What the engine reaches the system through. The clock also paces the wait for a freed
// adapter name and the stop of the service holding it.
struct WireGuardEnginePorts {
    platform::DynamicLibraries& libraries;
    platform::ServiceManager& services;
    platform::IpStack& stack;
    platform::Registry& registry;
    NetCfgClock clock = steadyNetCfgClock();
    // Where the bypass routes and the NRPT rule are recorded until undone; may be null.
    ChangeJournal* journal = nullptr;
    // When a server that stopped answering counts as gone.
    HandshakeLimits handshakeLimits{};
    // The packet filter that holds a full tunnel's leak protection; null: none.
    platform::Firewall* firewall = nullptr;
};

// What one look at the running data plane found.
struct WireGuardDataPlaneCheck {
    // Empty while it can carry; "adapter_down" when the adapter or the device behind it is gone,
    // "handshake_timeout" when the server stopped answering while packets were sent.
    std::string failure;
    // A handshake completed since the adapter was created.
    bool handshakeSeen = false;
};

// The WireGuard data plane: the WireGuard-NT adapter and the NetCfg that configures it. Every
// public operation holds the one mutex for its whole run.
class WireGuardEngine {
  public:
    WireGuardEngine(Logger logger, WireGuardEnginePorts ports);
    ~WireGuardEngine();
    WireGuardEngine(const WireGuardEngine&) = delete;
    WireGuardEngine& operator=(const WireGuardEngine&) = delete;

    bool start(const WireGuardConfig& config, const std::u16string& adapterName,
               std::string& error);
    void stop();
    bool updateDriverInPlace(const WireGuardConfig& config, std::string& error);
    bool updateNetworkInPlace(const WireGuardConfig& config, std::string& error);
    bool hasAdapter();
    bool isAdapterUp();
    uint64_t rxBytes();
    uint64_t txBytes();
    bool refreshAutoMtu();
    // The blocking rules of a full tunnel are in place; any thread.
    bool leakProtectionOn() const { return leakProtectionOn_.load(); }
    // Moves each captured bypass route onto the current physical path (another interface or
    // gateway) and puts back one the system removed with its link; true when all are in place.
    bool refreshBypassRoutes();
    // Reads the adapter's state and the peer's last handshake; meant to be called every few
    // seconds while a tunnel runs.
    WireGuardDataPlaneCheck checkDataPlane();
    // True with the adapter's LUID while an adapter is held.
    bool adapterLuid(platform::Luid& out);

    // The settings NetCfg gets for a configuration.
    static AdapterNetworkSettings buildNetworkSettings(const WireGuardConfig& config);
    static bool isCapturedByAllowedIps(const WireGuardConfig& config, const Ipv4Address& address);
    // What a full tunnel lets through outside the adapter.
    static platform::LeakRules buildLeakRules(const WireGuardConfig& config, platform::Luid luid);

  private:
    void log(const std::string& text) const;
    void stopLocked();
    void teardownAdapter();
    bool refreshCapturedBypasses(const WireGuardConfig& config);
    void postApplyChecks(const WireGuardConfig& config);
    // Leak protection on for a full tunnel with its routes, off otherwise.
    bool syncLeakProtection(const WireGuardConfig& config);
    bool stopLegacyService(const std::u16string& serviceName);
    void bankCounters();
    void watchHandshakes(const WireGuardConfig& config);
    platform::Luid luid() const { return platform::Luid{adapterLuid_}; }

    Logger logger_;
    WireGuardApi api_;
    wgnt::AdapterHandle adapter_ = nullptr;
    uint64_t adapterLuid_ = 0;
    std::unique_ptr<NetCfg> netCfg_;
    std::vector<std::string> capturedBypasses_;
    bool autoMtu_ = false;
    std::atomic<bool> leakProtectionOn_{false};
    std::atomic<uint64_t> bankedRxBytes_{0};
    std::atomic<uint64_t> bankedTxBytes_{0};
    HandshakeWatch handshakeWatch_;
    bool handshakeSeen_ = false;
    std::mutex mutex_;
    WireGuardEnginePorts ports_;
};

}  // namespace tarvo::tunnel
