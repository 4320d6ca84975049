/*
 * Declares the SSH tunnel wrapper, which owns a native IP stack and the SshEngine built over it.
 * The byte counters, public key, leak-protection flag and start error are read straight from the
 * engine.
 */
#pragma once

#include <memory>
#include <string>

#include "service/orchestrator/tunnel_parts.h"
#include "service/ssh/ssh_engine.h"

namespace tarvo::tunnel {

// The SSH engine as the orchestrator sees it, over the native ports.
class SshEngineTunnel final : public SshTunnel {
  public:
    SshEngineTunnel(Logger logger, ChangeJournal* journal, platform::Firewall* firewall);
    void setCallbacks(std::function<void(uint64_t, const std::string&)> onFailure,
                      std::function<void(uint64_t)> onConnected) override;
    bool start(const SshSessionConfig& session, const AdapterNetworkSettings& network,
               const std::string& adapterName, uint64_t sessionId) override;
    bool reapplyNetwork(const SshSessionConfig& session,
                        const AdapterNetworkSettings& network) override;
    bool restartSession(const SshSessionConfig& session, uint64_t sessionId) override;
    void stop(bool keepKeyPair) override;
    bool adapterLuid(platform::Luid& luid) override;
    // These totals include bytes from sessions that have already ended, because the engine banks
    // them on stop and restart.
    uint64_t rxBytes() override { return engine_.rxBytes(); }
    uint64_t txBytes() override { return engine_.txBytes(); }
    std::string publicKey() override { return engine_.publicKey(); }
    bool leakProtection() override { return engine_.leakProtectionOn(); }
    std::string startError() override { return engine_.startError(); }

  private:
    // It is declared before engine_, so it is constructed before the engine and destroyed after
    // it. The engine holds a reference to it.
    std::unique_ptr<platform::IpStack> stack_;  // outlives the engine
    SshEngine engine_;
};

}  // namespace tarvo::tunnel
