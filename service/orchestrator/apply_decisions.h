#pragma once

#include <cstdint>
#include <string>

#include "service/ipc/tunnel_config.h"
#include "service/netcfg/adapter_network_settings.h"
#include "service/ssh/ssh_session_config.h"

namespace tarvo::tunnel {

inline constexpr const char* kSshUser = "tarvo-client";
inline constexpr const char* kAdapterName = "corvel_client";

// What an SSH apply does with the tunnel in force.
enum class SshDecision {
    unchanged = 0,
    restartSession = 1,
    reapplyNetwork = 2,
    rebuild = 3,
    reject = 4
};

SshSessionConfig buildSshSessionConfig(const OnlineConfig& config);
AdapterNetworkSettings buildAdapterNetworkSettings(const OnlineConfig& config);

// `active` is null when no configuration is active; `adapterOpen` tells whether the SSH engine
// has an adapter with an open packet session.
SshDecision decideSsh(const OnlineConfig& next, const OnlineConfig* active, bool adapterOpen,
                      bool needsRestart);

// Whether the server's identity (endpoint or host key) differs from the active configuration.
bool identityChanged(const OnlineConfig& next, const OnlineConfig* active);

}  // namespace tarvo::tunnel
