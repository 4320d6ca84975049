#include "service/wireguard/handshake_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tarvo::tunnel {
namespace {

constexpr uint64_t kPollMs = 2000;
constexpr uint64_t kSecond = 1000;

// The watch read every two seconds for `untilMs`, from a start at 0; the time of the first
// reading that counts the server as silent.
std::optional<uint64_t> firstTrip(HandshakeLimits limits, uint64_t untilMs,
                                  const std::function<uint64_t(uint64_t)>& handshakeAt,
                                  const std::function<uint64_t(uint64_t)>& txAt) {
    HandshakeWatch watch;
    watch.reset(0, limits);
    for (uint64_t t = kPollMs; t <= untilMs; t += kPollMs) {
        if (watch.observe(t, handshakeAt(t), txAt(t))) {
            return t;
        }
    }
    return std::nullopt;
}

// Driver handshake times are 100 ns units since 1601; any distinct values do.
uint64_t stamp(uint64_t ms) {
    return 132000000000000000ULL + ms * 10000;
}

TEST(HandshakeWatch, TheDefaultBoundIsTheKeyLifetimePlusTwoKeepaliveIntervals) {
    const HandshakeLimits limits{};
    EXPECT_EQ(limits.keyLifetimeMs, 180 * kSecond);
    EXPECT_EQ(handshakeMarginMs(15), 30 * kSecond);
    EXPECT_EQ(handshakeMarginMs(25), 50 * kSecond);
    // Short or no keepalives still leave two of the default interval.
    EXPECT_EQ(handshakeMarginMs(5), 30 * kSecond);
    EXPECT_EQ(handshakeMarginMs(0), 30 * kSecond);
}

TEST(HandshakeWatch, TripsOnlyWhenSendingGoesUnansweredPastTheBound) {
    const HandshakeLimits limits{180 * kSecond, 30 * kSecond};
    const auto steadyTx = [](uint64_t t) { return t / 100; };  // keepalives or traffic
    struct Case {
        const char* name;
        std::function<uint64_t(uint64_t)> handshake;
        std::function<uint64_t(uint64_t)> tx;
        std::optional<uint64_t> earliest;  // no trip before this
        std::optional<uint64_t> latest;    // a trip by this; none at all when unset
    };
    const Case cases[] = {
        // The server answered once, at 10 s, and then went silent under steady sending.
        {"silent server under traffic", [](uint64_t t) { return t >= 10000 ? stamp(10000) : 0; },
         steadyTx, 10000 + 210 * kSecond, 10000 + 216 * kSecond},
        // Never answered at all since the start.
        {"never answered", [](uint64_t) { return uint64_t{0}; }, steadyTx, 210 * kSecond,
         216 * kSecond},
        // Renewed every two minutes: never.
        {"answering server",
         [](uint64_t t) { return stamp(t / (120 * kSecond) * (120 * kSecond)); }, steadyTx,
         std::nullopt, std::nullopt},
        // Nothing sent after the confirmation that followed the handshake: an idle tunnel.
        {"idle tunnel", [](uint64_t t) { return t >= 4000 ? stamp(4000) : 0; },
         [](uint64_t t) { return t >= 4000 ? uint64_t{148} : 0; }, std::nullopt, std::nullopt},
        // Idle for ten minutes, then sending starts at 600 s and the server does not answer:
        // the margin from the first packet, not an instant trip for the old handshake.
        {"wakes to a silent server", [](uint64_t t) { return t >= 4000 ? stamp(4000) : 0; },
         [](uint64_t t) { return t < 600 * kSecond ? uint64_t{148} : 148 + t - 600 * kSecond; },
         630 * kSecond, 636 * kSecond},
        // The same, but the server answers five seconds into the sending.
        {"wakes to an answering server",
         [](uint64_t t) {
             // Then renewed every two minutes, as steady sending makes it.
             const uint64_t since = 605 * kSecond;
             return stamp(t < since ? 4000 : since + (t - since) / (120 * kSecond) * 120 * kSecond);
         },
         [](uint64_t t) { return t < 600 * kSecond ? uint64_t{148} : 148 + t - 600 * kSecond; },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto trip = firstTrip(limits, 900 * kSecond, c.handshake, c.tx);
        if (!c.latest) {
            EXPECT_FALSE(trip.has_value()) << "tripped at " << *trip;
            continue;
        }
        ASSERT_TRUE(trip.has_value());
        EXPECT_GT(*trip, *c.earliest);
        EXPECT_LE(*trip, *c.latest);
    }
}

TEST(HandshakeWatch, ANewHandshakeOrAResetStartsTheCountAgain) {
    const HandshakeLimits limits{20 * kSecond, 6 * kSecond};
    HandshakeWatch watch;
    watch.reset(0, limits);
    uint64_t tx = 0;
    uint64_t t = 0;
    for (; t < 26 * kSecond; t += kPollMs) {
        EXPECT_FALSE(watch.observe(t, 0, tx += 100)) << t;
    }
    // The server answers just in time.
    EXPECT_FALSE(watch.observe(t, stamp(t), tx += 100));
    const uint64_t answered = t;
    for (t += kPollMs; t <= answered + 26 * kSecond; t += kPollMs) {
        EXPECT_FALSE(watch.observe(t, stamp(answered), tx += 100)) << t;
    }
    bool tripped = false;
    for (; t <= answered + 30 * kSecond && !tripped; t += kPollMs) {
        tripped = watch.observe(t, stamp(answered), tx += 100);
    }
    EXPECT_TRUE(tripped);
    // A new adapter counts from its own start.
    watch.reset(t, limits);
    EXPECT_FALSE(watch.observe(t + kPollMs, stamp(answered), tx += 100));
}

}  // namespace
}  // namespace tarvo::tunnel
