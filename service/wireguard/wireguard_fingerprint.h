#pragma once

#include <cstdint>

#include "service/ipc/tunnel_config.h"

namespace tarvo::tunnel {

// Three FNV-1a hashes that tell which parts of a WireGuard configuration changed.
struct WireGuardFingerprint {
    uint64_t driver = 0;   // keys, endpoint, keepalive, allowed IPs
    uint64_t network = 0;  // client address, service address, MTU, routes flag, DNS, allowed IPs
    uint64_t bypass = 0;   // endpoint bypass address, manager addresses
    friend bool operator==(const WireGuardFingerprint&, const WireGuardFingerprint&) = default;
};

enum class WireGuardChange { none = 0, driver = 1, network = 2 };

WireGuardFingerprint computeFingerprint(const WireGuardConfig& config);

// A network change wins; a bypass-only change goes through the driver update.
WireGuardChange compareFingerprints(const WireGuardFingerprint& stored,
                                    const WireGuardFingerprint& candidate);

}  // namespace tarvo::tunnel
