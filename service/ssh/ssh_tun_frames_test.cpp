/*
 * Tests the frame format, the frame decoder and the bounded packet queue through their public
 * calls alone. The decoder is fed through decodeChunks, which grows one buffer chunk by chunk as
 * successive channel reads would, so a frame split at any byte must come out the same as a whole
 * one. The queue tests fix its bound of 256, its rule that a take yields at least one frame, its
 * wake-up only on the empty to non-empty change, and its order under one producer and one consumer
 * thread.
 */
#include "service/ssh/ssh_tun_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/ssh/ssh_tun_test_packets.h"

namespace tarvo::tunnel {
namespace {

using test_packets::Bytes;
using test_packets::frame;
using test_packets::ipv4;

TEST(FramablePacket, ChecksVersionHeaderLengthTotalLengthAndBounds) {
    struct Case {
        const char* name;
        Bytes packet;
        bool framable;
    };
    // A first byte of 0x60 puts 6 in the version nibble, so the packet fails the version check
    // whatever its length.
    Bytes ipv6(40, 0);
    ipv6[0] = 0x60;
    ipv6[5] = 0;
    Bytes shortHeader = ipv4(60);
    // 0x44 keeps version 4 but gives a header length of four 32-bit words, below the minimum of
    // five.
    shortHeader[0] = 0x44;
    Bytes options = ipv4(60);
    // 0x46 gives six words: an options header is still framable.
    options[0] = 0x46;
    Bytes wrongTotal = ipv4(60);
    // Byte 3 is the low byte of the IPv4 total length, so the header now claims 61 bytes for a
    // 60-byte packet.
    wrongTotal[3] = 61;
    const Case cases[] = {
        {"smallest", ipv4(20), true},
        {"largest", ipv4(2048), true},
        {"header with options", options, true},
        {"one byte short of a header", ipv4(19), false},
        {"one byte too many", ipv4(2049), false},
        {"IPv6", ipv6, false},
        {"header length below five words", shortHeader, false},
        {"total length disagrees", wrongTotal, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFramablePacket(c.packet.data(), c.packet.size()), c.framable) << c.name;
    }
}

// 2048 is 0x0800, so the prefix is 0x08 then 0x00; the leading 0xAA checks that appendFrame
// appends rather than overwriting.
TEST(Frame, IsTheBigEndianLengthThenThePacket) {
    const Bytes packet = ipv4(2048);
    Bytes out = {0xAA};
    appendFrame(out, packet.data(), packet.size());
    ASSERT_EQ(out.size(), 1u + 2 + 2048);
    EXPECT_EQ(out[1], 0x08);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), packet);
}

struct Decoded {
    std::vector<Bytes> packets;
    std::vector<std::string> words;
    std::vector<bool> results;  // one per chunk fed
    uint64_t rx = 0;
};

// On the first failed decode the feed stops, and the test expects the decoder to have emptied the
// buffer; results then holds one entry per chunk up to and including the failing one.
Decoded decodeChunks(const std::vector<Bytes>& chunks) {
    Decoded d;
    SshTunCallbacks callbacks;
    callbacks.onPacket = [&](Bytes&& p) { d.packets.push_back(std::move(p)); };
    callbacks.onState = [&](const std::string& w) { d.words.push_back(w); };
    std::atomic<uint64_t> rx{0};
    Bytes buffer;
    for (const Bytes& chunk : chunks) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        const bool ok = decodeFrames(buffer, callbacks, rx);
        d.results.push_back(ok);
        if (!ok) {
            EXPECT_TRUE(buffer.empty()) << "a failed decode discards the buffer";
            break;
        }
    }
    d.rx = rx;
    return d;
}

// One-byte chunks make every byte boundary a split point, including the one between the two length
// bytes.
std::vector<Bytes> bytewise(const Bytes& stream) {
    std::vector<Bytes> chunks;
    for (uint8_t b : stream) {
        chunks.push_back({b});
    }
    return chunks;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// frame(a) takes bytes 0 to 21, so byte 23 falls between b's two length bytes and byte 100 falls
// inside b's packet.
TEST(DecodeFrames, WholeSplitAndJoinedFramesDecodeAlike) {
    const Bytes a = ipv4(20, 1);
    const Bytes b = ipv4(2048, 2);
    const Bytes c = ipv4(333, 3);
    const Bytes stream = concat({frame(a), frame(b), frame(c)});
    const std::vector<std::pair<const char*, std::vector<Bytes>>> feeds = {
        {"all in one read", {stream}},
        {"one byte per read", bytewise(stream)},
        {"split inside a length",
         {Bytes(stream.begin(), stream.begin() + 23), Bytes(stream.begin() + 23, stream.end())}},
        {"split inside a packet",
         {Bytes(stream.begin(), stream.begin() + 100), Bytes(stream.begin() + 100, stream.end())}},
    };
    for (const auto& [name, chunks] : feeds) {
        const Decoded d = decodeChunks(chunks);
        EXPECT_EQ(d.packets, (std::vector<Bytes>{a, b, c})) << name;
        EXPECT_TRUE(d.words.empty()) << name;
        // rx counts only packet bytes: 20 + 2048 + 333 = 2401, not the 2407 bytes on the wire.
        EXPECT_EQ(d.rx, 20u + 2048 + 333) << name << ": payload bytes without the prefixes";
    }
}

TEST(DecodeFrames, BadFramesEndDecodingWithTheirWord) {
    Bytes ipv6(40, 0);
    ipv6[0] = 0x60;
    Bytes wrongTotal = ipv4(60);
    wrongTotal[3] = 59;
    Bytes nineteen = ipv4(19);  // total length says 19 too
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::string word;
        size_t failingChunk;  // the chunk whose decode fails
        size_t packetsBefore;
    };
    // 0x0801 is 2049, over the 2048 limit, so the decode fails on the first chunk before any
    // packet byte arrives.
    const Case cases[] = {
        {"2049 announced: failed as soon as the length is in",
         {{0x08, 0x01}, ipv4(100)},
         "invalid_frame_length",
         0,
         0},
        {"0 announced", {{0x00, 0x00}}, "invalid_frame_length", 0, 0},
        {"19 announced: waits for 19 bytes, then fails",
         {{0x00, 0x13}, Bytes(nineteen.begin(), nineteen.end() - 1), {nineteen.back()}},
         "invalid_packet",
         2,
         0},
        {"an IPv6 packet", {frame(ipv6)}, "invalid_packet", 0, 0},
        {"total length disagrees with the frame", {frame(wrongTotal)}, "invalid_packet", 0, 0},
        {"a good frame, then a bad length in the same read",
         {concat({frame(ipv4(64)), Bytes{0xFF, 0xFF}})},
         "invalid_frame_length",
         0,
         1},
    };
    for (const Case& c : cases) {
        const Decoded d = decodeChunks(c.chunks);
        EXPECT_EQ(d.words, std::vector<std::string>{c.word}) << c.name;
        ASSERT_EQ(d.results.size(), c.failingChunk + 1) << c.name;
        EXPECT_FALSE(d.results.back()) << c.name;
        EXPECT_EQ(d.packets.size(), c.packetsBefore) << c.name;
    }
}

// Counts signals instead of waking anything; its handle is never polled in these tests.
struct CountingWakeup final : platform::WakeupSignal {
    platform::SocketHandle handle() const override { return platform::kInvalidSocket; }
    void signal() override { ++signals; }
    void clear() override {}
    std::atomic<int> signals{0};
};

// The 257th push meets the bound of 256 and is dropped while the first 256 keep their order.
TEST(PacketQueue, KeepsTheFirst256InOrderAndDropsTheRest) {
    PacketQueue queue(nullptr);
    for (int i = 0; i < 257; ++i) {
        const Bytes p = ipv4(40, static_cast<uint8_t>(i));
        EXPECT_EQ(queue.push(p.data(), p.size()), i < 256) << i;
    }
    Bytes out;
    std::vector<size_t> lengths;
    // SIZE_MAX as the limit takes every queued packet in one call.
    queue.takeFrames(out, lengths, SIZE_MAX);
    Bytes expected;
    for (int i = 0; i < 256; ++i) {
        const Bytes f = frame(ipv4(40, static_cast<uint8_t>(i)));
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(lengths, std::vector<size_t>(256, 40));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(PacketQueue, DropsPacketsTheFrameCannotCarry) {
    PacketQueue queue(nullptr);
    Bytes ipv6(40, 0);
    ipv6[0] = 0x60;
    // Too short, too long and IPv6: each fails the same check that isFramablePacket applies, so
    // nothing is queued.
    for (const Bytes& p : {ipv4(19), ipv4(2049), ipv6}) {
        EXPECT_FALSE(queue.push(p.data(), p.size()));
    }
    const Bytes largest = ipv4(2048);
    EXPECT_TRUE(queue.push(largest.data(), largest.size()));
    EXPECT_EQ(queue.size(), 1u);
}

TEST(PacketQueue, TakesWholeFramesUpToTheLimitAndAlwaysOne) {
    struct Case {
        size_t limit;
        size_t expected;
    };
    // Frames of 102 bytes each.
    const Case cases[] = {{0, 1}, {101, 1}, {102, 1}, {203, 1}, {204, 2}, {1000, 9}, {5000, 10}};
    for (const Case& c : cases) {
        PacketQueue queue(nullptr);
        for (int i = 0; i < 10; ++i) {
            const Bytes p = ipv4(100, static_cast<uint8_t>(i));
            queue.push(p.data(), p.size());
        }
        Bytes out = {0x01};  // taken frames are appended
        std::vector<size_t> lengths;
        queue.takeFrames(out, lengths, c.limit);
        EXPECT_EQ(lengths.size(), c.expected) << c.limit;
        EXPECT_EQ(out.size(), 1 + 102 * c.expected) << c.limit;
        EXPECT_EQ(queue.size(), 10 - c.expected) << c.limit;
    }
}

TEST(PacketQueue, SignalsOnlyWhenItTurnsNonEmpty) {
    CountingWakeup wakeup;
    PacketQueue queue(&wakeup);
    const Bytes p = ipv4(20);
    const Bytes bad = ipv4(19);
    // A rejected push never reaches the queue, so it does not signal.
    queue.push(bad.data(), bad.size());
    EXPECT_EQ(wakeup.signals, 0);
    queue.push(p.data(), p.size());
    // The second good push finds the queue non-empty and does not signal again.
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 1);

    Bytes out;
    std::vector<size_t> lengths;
    queue.takeFrames(out, lengths, SIZE_MAX);
    // takeFrames emptied the queue, so this push turns it non-empty and signals.
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 2);
    queue.clear();
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 3);
}

// The producer retries a full push, so nothing is lost; dropped counts retries, not lost packets.
TEST(PacketQueue, ConcurrentProducerAndConsumerLoseNothingBelowTheBound) {
    PacketQueue queue(nullptr);
    constexpr int kPackets = 5000;
    std::atomic<int> dropped{0};
    std::thread producer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const Bytes p = ipv4(20 + i % 100, static_cast<uint8_t>(i));
            while (!queue.push(p.data(), p.size())) {
                ++dropped;  // full: the consumer is behind; try again
                std::this_thread::yield();
            }
        }
    });
    int received = 0;
    Bytes out;
    std::vector<size_t> lengths;
    while (received < kPackets) {
        out.clear();
        lengths.clear();
        queue.takeFrames(out, lengths, 32768);
        for (size_t length : lengths) {
            // Sizes cycle 20 to 119, so each length matching its position shows strict FIFO order
            // across the two threads.
            EXPECT_EQ(length, 20u + received % 100);
            ++received;
        }
    }
    producer.join();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tarvo::tunnel
