/*
 * Decides from successive readings when the server has gone silent. `reset` starts the clock, and
 * `observe` moves from fresh keys to expired keys to sending after expiry before it can trip.
 */
#include "service/wireguard/handshake_watch.h"

#include <algorithm>

namespace tarvo::tunnel {

namespace {

constexpr uint64_t kDefaultKeepaliveSeconds = 15;

}  // namespace

uint64_t handshakeMarginMs(uint16_t persistentKeepaliveSeconds) {
    // Example: 25 s gives 2*25*1000 = 50000 ms, while 0 or 5 s is raised to 15 s, giving 30000 ms.
    return 2 * std::max<uint64_t>(persistentKeepaliveSeconds, kDefaultKeepaliveSeconds) * 1000;
}

void HandshakeWatch::reset(uint64_t nowMs, HandshakeLimits limits) {
    *this = HandshakeWatch{};
    limits_ = limits;
    handshakeAtMs_ = nowMs;
}

bool HandshakeWatch::observe(uint64_t nowMs, uint64_t lastHandshake, uint64_t txBytes) {
    if (lastHandshake != lastHandshake_) {
        // Only a change is read: the driver's time is wall-clock time, which may jump.
        lastHandshake_ = lastHandshake;
        handshakeAtMs_ = nowMs;
        expired_ = false;
        sending_ = false;
        return false;
    }
    const uint64_t age = nowMs - handshakeAtMs_;
    if (!expired_) {
        if (age < limits_.keyLifetimeMs) {
            return false;
        }
        expired_ = true;
        txAtExpiry_ = txBytes;
        return false;
    }
    if (!sending_) {
        if (txBytes <= txAtExpiry_) {
            return false;
        }
        sending_ = true;
        sendingSinceMs_ = nowMs;
    }
    // Example with limits of 180 s and 30 s: when sending starts at expiry, this trips only once
    // the age passes 210 s and sending has lasted more than 30 s.
    return age > limits_.keyLifetimeMs + limits_.marginMs &&
           nowMs - sendingSinceMs_ > limits_.marginMs;
}

}  // namespace tarvo::tunnel
