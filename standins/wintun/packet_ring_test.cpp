/*
 * Tests PacketRing against a real buffer. Each test allocates packets until the ring refuses, then
 * releases them in a chosen order and checks the used byte count, the order reclaim reports
 * packets in, and that packet bytes survive wrap-around. fill writes a pattern for each seed and
 * holds checks it, so a packet damaged by a neighbour or by wrap-around is caught.
 */
#include "packet_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tarvo::standins::wintun {
namespace {

// 0x400000 is 4 MiB, the size the first test names.
constexpr uint32_t kCapacity = 0x400000;

// Byte i becomes the low eight bits of seed * 31 + i, so the pattern depends on both the seed and
// the position.
void fill(uint8_t* packet, uint32_t size, uint32_t seed) {
    for (uint32_t i = 0; i < size; ++i) {
        packet[i] = static_cast<uint8_t>(seed * 31 + i);
    }
}

bool holds(const uint8_t* packet, uint32_t size, uint32_t seed) {
    for (uint32_t i = 0; i < size; ++i) {
        if (packet[i] != static_cast<uint8_t>(seed * 31 + i)) {
            return false;
        }
    }
    return true;
}

TEST(PacketRingTest, FourMebibytesOfPacketsFitAndThenNoMore) {
    PacketRing ring(kCapacity);
    // 1500-byte packets take 1512 bytes each with their header.
    int taken = 0;
    while (ring.allocate(1500) != nullptr) {
        ++taken;
    }
    // 0x400000 / 1512 gives 2774 packets, which use 4194288 bytes and leave 16.
    EXPECT_EQ(taken, static_cast<int>(kCapacity / 1512));
    EXPECT_LE(ring.used(), kCapacity);
    // What is left still takes a packet that fits it.
    const uint32_t left = kCapacity - ring.used();
    // With 16 bytes left, an 8-byte packet plus its 8-byte header fills the ring exactly, so a
    // 0-byte packet no longer fits.
    EXPECT_NE(ring.allocate(left - 8), nullptr);
    EXPECT_EQ(ring.used(), kCapacity);
    EXPECT_EQ(ring.allocate(0), nullptr);
    EXPECT_EQ(ring.allocate(PacketRing::kMaxPacket + 1), nullptr);
}

TEST(PacketRingTest, SpaceReturnsOnlyWhenEveryEarlierPacketIsDone) {
    PacketRing ring(0x20000);
    std::vector<uint8_t*> packets;
    while (uint8_t* p = ring.allocate(4000)) {
        packets.push_back(p);
    }
    ASSERT_GE(packets.size(), 3u);
    std::vector<uint32_t> seen;
    auto take = [&](const uint8_t* p, uint32_t size) {
        EXPECT_EQ(size, 4000u);
        seen.push_back(
            static_cast<uint32_t>(std::find(packets.begin(), packets.end(), p) - packets.begin()));
    };
    // Packets 1 and 2 are done but packet 0 is not, so reclaim must report nothing and free no
    // space.
    ASSERT_TRUE(ring.markDone(packets[1]));
    ASSERT_TRUE(ring.markDone(packets[2]));
    ring.reclaim(take);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ring.allocate(4000), nullptr);
    ASSERT_TRUE(ring.markDone(packets[0]));
    ring.reclaim(take);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_NE(ring.allocate(4000), nullptr);
    EXPECT_FALSE(ring.markDone(packets[0] + 1)) << "not a packet of the ring";
    uint8_t outside = 0;
    EXPECT_FALSE(ring.markDone(&outside));
}

TEST(PacketRingTest, PacketsStayWholeAcrossTheEndOfTheRing) {
    // Sizes that do not divide the ring, so packets keep crossing its end; several in flight.
    PacketRing ring(0x20000);
    std::deque<std::pair<uint8_t*, uint32_t>> inFlight;
    uint32_t seed = 0;
    uint32_t checked = 0;
    for (int round = 0; round < 20000; ++round) {
        // Sizes run from 1 to kMaxPacket and step by a prime, so most packets do not end on the
        // ring's edge.
        const uint32_t size = 1 + (round * 7919u) % PacketRing::kMaxPacket;
        uint8_t* p = ring.allocate(size);
        if (p == nullptr) {
            ASSERT_FALSE(inFlight.empty());
            auto [oldest, oldestSize] = inFlight.front();
            inFlight.pop_front();
            // Only the oldest packet is marked done, so reclaim should report exactly that one
            // packet. Seeds were given in allocation order, so checked is that packet's seed.
            ring.markDone(oldest);
            ring.reclaim([&](const uint8_t* data, uint32_t n) {
                EXPECT_EQ(data, oldest);
                EXPECT_EQ(n, oldestSize);
                EXPECT_TRUE(holds(data, n, checked++));
            });
            continue;
        }
        fill(p, size, seed++);
        inFlight.emplace_back(p, size);
    }
    EXPECT_GT(checked, 100u);
}

TEST(PacketRingTest, TheLastPacketShrinksOrIsTakenBack) {
    PacketRing ring(0x20000);
    uint8_t* first = ring.allocate(100);
    uint8_t* slot = ring.allocate(PacketRing::kMaxPacket);
    ASSERT_NE(slot, nullptr);
    const uint32_t full = ring.used();
    ring.shrinkLast(slot, 60);
    // 100 bytes take 112 with the header, and 60 take 72.
    EXPECT_EQ(ring.used(), 112u + 72u);
    ring.shrinkLast(first, 10);  // not the last: unchanged
    EXPECT_EQ(ring.used(), 112u + 72u);
    uint8_t* next = ring.allocate(10);
    // The shrunk packet's footprint is 72 bytes, so the next packet's data begins 72 bytes past
    // its data.
    EXPECT_EQ(next, slot + 72) << "the next packet follows the shrunk one";
    ring.cancelLast(next);
    EXPECT_EQ(ring.used(), 112u + 72u);
    // After next was cancelled, slot is not marked as the last packet again.
    ring.cancelLast(slot);  // no longer the last: unchanged
    EXPECT_EQ(ring.used(), 112u + 72u);
    EXPECT_GT(full, ring.used());
    ring.markDone(first);
    ring.markDone(slot);
    std::vector<uint32_t> sizes;
    ring.reclaim([&](const uint8_t*, uint32_t n) { sizes.push_back(n); });
    EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 60}));
    EXPECT_EQ(ring.used(), 0u);
}

}  // namespace
}  // namespace tarvo::standins::wintun
