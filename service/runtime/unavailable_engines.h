#pragma once

#include "service/logging/logger.h"
#include "service/orchestrator/tunnel_parts.h"

namespace tarvo::tunnel {

// Engines for a build that has no data plane yet: every start fails the way a missing driver
// library does, with a log line that says so; everything else is a harmless no-op.
class UnavailableSshEngine final : public SshTunnel {
  public:
    explicit UnavailableSshEngine(Logger logger) : logger_(std::move(logger)) {}
    void setCallbacks(std::function<void(uint64_t, const std::string&)>,
                      std::function<void()>) override {}
    bool start(const SshSessionConfig&, const AdapterNetworkSettings&, const std::string&,
               uint64_t) override;
    bool reapplyNetwork(const SshSessionConfig&, const AdapterNetworkSettings&) override;
    bool restartSession(const SshSessionConfig&, uint64_t) override;
    void stop(bool) override {}
    bool adapterLuid(platform::Luid&) override { return false; }
    uint64_t rxBytes() override { return 0; }
    uint64_t txBytes() override { return 0; }
    std::string publicKey() override { return {}; }

  private:
    bool unavailable() const;
    Logger logger_;
};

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
