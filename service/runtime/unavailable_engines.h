#pragma once

#include "service/logging/logger.h"
#include "service/orchestrator/tunnel_parts.h"

namespace tarvo::tunnel {

// The WireGuard engine for a build that has no WireGuard data plane: every start fails the way
// a missing driver library does, with a log line that says so; everything else is a harmless
// no-op.
class UnavailableWireGuardEngine final : public WireGuardTunnel {
  public:
    explicit UnavailableWireGuardEngine(Logger logger) : logger_(std::move(logger)) {}
    bool start(const WireGuardConfig&, const std::string&, std::string& error) override;
    bool updateDriverInPlace(const WireGuardConfig&, std::string& error) override;
    bool updateNetworkInPlace(const WireGuardConfig&, std::string& error) override;
    void stop() override {}
    bool hasAdapter() override { return false; }
    bool adapterUp() override { return false; }
    bool refreshAutoMtu() override { return false; }
    uint64_t rxBytes() override { return 0; }
    uint64_t txBytes() override { return 0; }

  private:
    bool unavailable(std::string& error) const;
    Logger logger_;
};

}  // namespace tarvo::tunnel
