/*
 * Declares the WireGuard wrapper for the orchestrator. It owns a native IP stack and a
 * WireGuardEngine built over it. It forwards each call and changes only the shape of the
 * data-plane check result.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "service/orchestrator/tunnel_parts.h"
#include "service/wireguard/wireguard_engine.h"

namespace tarvo::tunnel {

// The WireGuard engine as the orchestrator sees it, over the native ports.
class WireGuardEngineTunnel final : public WireGuardTunnel {
  public:
    WireGuardEngineTunnel(Logger logger, ChangeJournal* journal, platform::Firewall* firewall);
    bool start(const WireGuardConfig& config, const std::string& adapterName,
               std::string& error) override;
    bool updateDriverInPlace(const WireGuardConfig& config, std::string& error) override {
        return engine_.updateDriverInPlace(config, error);
    }
    bool updateNetworkInPlace(const WireGuardConfig& config, std::string& error) override {
        return engine_.updateNetworkInPlace(config, error);
    }
    void stop() override { engine_.stop(); }
    bool hasAdapter() override { return engine_.hasAdapter(); }
    bool adapterUp() override { return engine_.isAdapterUp(); }
    bool refreshAutoMtu() override { return engine_.refreshAutoMtu(); }
    bool refreshBypassRoutes() override { return engine_.refreshBypassRoutes(); }
    WireGuardCheck checkDataPlane() override {
        WireGuardDataPlaneCheck check = engine_.checkDataPlane();
        // Moves the failure text out of the engine's result and pairs it with whether a handshake
        // was seen, in WireGuardCheck's member order.
        return {std::move(check.failure), check.handshakeSeen};
    }
    bool adapterLuid(platform::Luid& luid) override { return engine_.adapterLuid(luid); }
    uint64_t rxBytes() override { return engine_.rxBytes(); }
    uint64_t txBytes() override { return engine_.txBytes(); }
    bool leakProtection() override { return engine_.leakProtectionOn(); }

  private:
    // It is declared before engine_, so it is constructed before the engine and destroyed after
    // it. The engine holds a reference to it.
    std::unique_ptr<platform::IpStack> stack_;  // outlives the engine
    WireGuardEngine engine_;
};

}  // namespace tarvo::tunnel
