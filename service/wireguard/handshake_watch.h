#pragma once

#include <cstdint>

namespace tarvo::tunnel {

// How long a peer may go without a handshake while packets are being sent.
struct HandshakeLimits {
    // WireGuard rejects a session's keys this long after its handshake; a sender renews them
    // well before (every two minutes), so past it nothing can cross until a new handshake.
    uint64_t keyLifetimeMs = 180000;
    // Room for the renewal's own retries; 0: two keepalive intervals (below).
    uint64_t marginMs = 0;
};

// Two keepalive intervals of the configuration, at least two of the default 15 s so that a
// lossy path gets a few handshake attempts.
uint64_t handshakeMarginMs(uint16_t persistentKeepaliveSeconds);

// Follows the driver's last handshake and sent-bytes counter over successive readings and says
// when the server has stopped answering: no new handshake for longer than the key lifetime
// plus the margin, while packets that need one were sent. Sending is counted only once the
// keys have run out, so an idle tunnel (nothing sent since its last handshake) never trips it,
// and a tunnel that wakes up after a quiet spell gets the margin for its handshake.
class HandshakeWatch {
  public:
    // A new adapter: counted from `nowMs`, as if a handshake had just been made.
    void reset(uint64_t nowMs, HandshakeLimits limits);
    // One reading; true once the server counts as silent.
    bool observe(uint64_t nowMs, uint64_t lastHandshake, uint64_t txBytes);

  private:
    HandshakeLimits limits_;
    uint64_t lastHandshake_ = 0;
    uint64_t handshakeAtMs_ = 0;
    bool expired_ = false;  // the keys of the last handshake have run out
    uint64_t txAtExpiry_ = 0;
    bool sending_ = false;  // packets went out after that
    uint64_t sendingSinceMs_ = 0;
};

}  // namespace tarvo::tunnel
