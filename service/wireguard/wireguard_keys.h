#pragma once

// WireGuard's key arithmetic that the service needs before anything reaches the driver.
#include <array>
#include <cstdint>
#include <string>

#include "service/ipc/tunnel_config.h"

namespace tarvo::tunnel {

// The public key of a WireGuard private key (X25519 of the base point, the key clamped as
// WireGuard clamps it). False when the crypto library cannot compute it.
bool wireGuardPublicKey(const std::array<uint8_t, 32>& privateKey,
                        std::array<uint8_t, 32>& publicKey);

// A driver drops a peer whose key is the interface's own, so such a configuration can never
// work; it is refused with the text in `error` before the running tunnel is touched.
bool validateWireGuardPeerKey(const WireGuardConfig& config, std::string& error);

}  // namespace tarvo::tunnel
