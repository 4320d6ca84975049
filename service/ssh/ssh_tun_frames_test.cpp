#include "service/ssh/ssh_tun_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/ssh/ssh_tun_test_packets.h"

namespace tarvo::tunnel {
namespace {

using test_packets::Bytes;
using test_packets::Flow;
using test_packets::flowPacket;
using test_packets::frame;
using test_packets::ipv4;

TEST(FramablePacket, ChecksVersionHeaderLengthTotalLengthAndBounds) {
    struct Case {
        const char* name;
        Bytes packet;
        bool framable;
    };
    Bytes ipv6(40, 0);
    ipv6[0] = 0x60;
    ipv6[5] = 0;
    Bytes shortHeader = ipv4(60);
    shortHeader[0] = 0x44;
    Bytes options = ipv4(60);
    options[0] = 0x46;
    Bytes wrongTotal = ipv4(60);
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

struct CountingWakeup final : platform::WakeupSignal {
    platform::SocketHandle handle() const override { return platform::kInvalidSocket; }
    void signal() override { ++signals; }
    void clear() override {}
    std::atomic<int> signals{0};
};

TEST(PacketQueue, KeepsTheFirst256InOrderAndDropsTheRest) {
    PacketQueue queue(nullptr);
    for (int i = 0; i < 257; ++i) {
        const Bytes p = ipv4(40, static_cast<uint8_t>(i));
        EXPECT_EQ(queue.push(p.data(), p.size()), i < 256) << i;
    }
    Bytes out;
    std::vector<size_t> lengths;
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
    queue.push(bad.data(), bad.size());
    EXPECT_EQ(wakeup.signals, 0);
    queue.push(p.data(), p.size());
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 1);

    Bytes out;
    std::vector<size_t> lengths;
    queue.takeFrames(out, lengths, SIZE_MAX);
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 2);
    queue.clear();
    queue.push(p.data(), p.size());
    EXPECT_EQ(wakeup.signals, 3);
}

// Packets out of the queue, in the order taken.
std::vector<Bytes> takeAll(PacketQueue& queue, size_t limit = SIZE_MAX) {
    std::vector<Bytes> packets;
    while (queue.size() > 0) {
        Bytes out;
        std::vector<size_t> lengths;
        queue.takeFrames(out, lengths, limit);
        size_t at = 0;
        for (size_t length : lengths) {
            packets.emplace_back(
                out.begin() + static_cast<ptrdiff_t>(at + kFrameHeaderSize),
                out.begin() + static_cast<ptrdiff_t>(at + kFrameHeaderSize + length));
            at += kFrameHeaderSize + length;
        }
        EXPECT_EQ(at, out.size());
    }
    return packets;
}

// The identification field carries a test's sequence number.
Bytes numbered(Bytes packet, uint16_t number) {
    packet[4] = static_cast<uint8_t>(number >> 8);
    packet[5] = static_cast<uint8_t>(number);
    return packet;
}

uint16_t numberOf(const Bytes& packet) {
    return static_cast<uint16_t>(packet[4] << 8 | packet[5]);
}

bool isFragment(const Bytes& p) {
    return ((p[6] << 8 | p[7]) & 0x3FFF) != 0;
}

// Checks what a flow must keep: every packet out once, and any two packets of one flow (same
// addresses, protocol and ports; or same addresses and protocol when either is a fragment) in
// the order they went in. `in` in the order pushed, numbered 0, 1, 2...
void expectEachFlowInOrder(const std::vector<Bytes>& in, const std::vector<Bytes>& out,
                           const std::string& what) {
    ASSERT_EQ(out.size(), in.size()) << what;
    std::vector<size_t> position(in.size(), SIZE_MAX);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint16_t n = numberOf(out[i]);
        ASSERT_LT(n, in.size()) << what;
        ASSERT_EQ(position[n], SIZE_MAX) << what << ": packet " << n << " taken twice";
        ASSERT_EQ(out[i], in[n]) << what;
        position[n] = i;
    }
    // The latest position, in the order taken, of the earlier packets each later one must follow.
    std::map<Bytes, size_t> byPorts;      // addresses, protocol, ports
    std::map<Bytes, size_t> byAddresses;  // addresses and protocol: any packet
    std::map<Bytes, size_t> fragmentsByAddresses;
    for (size_t j = 0; j < in.size(); ++j) {
        const Bytes& p = in[j];
        Bytes addresses(p.begin() + 12, p.begin() + 20);
        addresses.push_back(p[9]);
        const bool ported = !isFragment(p) && (p[9] == 6 || p[9] == 17);
        Bytes ports = addresses;
        if (ported) {
            ports.insert(ports.end(), p.begin() + 20, p.begin() + 24);
        }
        std::vector<size_t> before;
        if (!ported) {
            before.push_back(byAddresses.count(addresses) ? byAddresses[addresses] : SIZE_MAX);
        } else {
            before.push_back(byPorts.count(ports) ? byPorts[ports] : SIZE_MAX);
            before.push_back(fragmentsByAddresses.count(addresses) ? fragmentsByAddresses[addresses]
                                                                   : SIZE_MAX);
        }
        for (size_t at : before) {
            if (at != SIZE_MAX) {
                EXPECT_GT(position[j], at) << what << ": packet " << j << " overtook its flow";
            }
        }
        const auto latest = [&](std::map<Bytes, size_t>& m, const Bytes& key) {
            m[key] = m.count(key) ? std::max(m[key], position[j]) : position[j];
        };
        latest(byPorts, ports);
        latest(byAddresses, addresses);
        if (isFragment(p)) {
            latest(fragmentsByAddresses, addresses);
        }
    }
}

const Flow kUpload{6, 2, 1, 40000, 5201};
const Flow kDownloadAcks{6, 2, 1, 40001, 5202};
const Flow kEcho{1, 2, 1, 0, 0};
const Flow kLookup{17, 2, 53, 33000, 53};

TEST(PacketQueue, SmallPacketsOfOtherFlowsGoAheadOfLargerOnes) {
    PacketQueue queue(nullptr);
    std::vector<Bytes> in;
    const auto add = [&](const Flow& flow, size_t size) {
        in.push_back(numbered(flowPacket(flow, size), static_cast<uint16_t>(in.size())));
        ASSERT_TRUE(queue.push(in.back().data(), in.back().size()));
    };
    for (int i = 0; i < 20; ++i) {
        add(kUpload, 1400);
    }
    add(kDownloadAcks, 52);
    add(kEcho, 84);
    add(kLookup, kSmallPacketLimit);
    add(kDownloadAcks, 52);
    const std::vector<Bytes> out = takeAll(queue);
    expectEachFlowInOrder(in, out, "upload and small packets");
    ASSERT_EQ(out.size(), 24u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(numberOf(out[i]), 20 + i) << "small packets first";
    }
    // One byte more is bulk.
    PacketQueue other(nullptr);
    const Bytes upload = flowPacket(kUpload, 1400);
    const Bytes lookup = flowPacket(kLookup, kSmallPacketLimit + 1);
    other.push(upload.data(), upload.size());
    other.push(lookup.data(), lookup.size());
    EXPECT_EQ(takeAll(other), (std::vector<Bytes>{upload, lookup}));
}

TEST(PacketQueue, NoPacketOvertakesAnEarlierOneOfItsFlow) {
    struct Step {
        Flow flow;
        size_t size;
        bool fragment = false;  // a fragment with more to come
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t limit;
    };
    const Flow otherPort{6, 2, 1, 40002, 5201};
    const Flow udp{17, 2, 1, 33000, 4000};
    const Flow udpOtherPort{17, 2, 1, 33001, 4000};
    const Case cases[] = {
        {"a small packet behind a larger one of its flow",
         {{kUpload, 1400}, {kUpload, 52}},
         SIZE_MAX},
        {"small, larger, small of one flow",
         {{kUpload, 52}, {kUpload, 1400}, {kUpload, 60}, {kDownloadAcks, 52}},
         SIZE_MAX},
        {"a fragment, then a small datagram of the same addresses",
         {{udp, 1400, true}, {udp, 100, true}, {udpOtherPort, 80}},
         SIZE_MAX},
        {"a small datagram, then a fragment of the same addresses",
         {{udp, 80}, {udpOtherPort, 1400, true}},
         SIZE_MAX},
        // The small packets of other flows fill half the write, so the flow's own small packet
        // waits for the next; its larger packet must wait with it.
        {"a small packet left for the next write holds back its flow's larger one",
         {{kEcho, 250},
          {kLookup, 250},
          {kDownloadAcks, 250},
          {otherPort, 250},
          {kUpload, 250},
          {kUpload, 1400}},
         2500},
        {"echo requests of one pair among uploads",
         {{kEcho, 1400}, {kEcho, 84}, {kUpload, 1400}, {kEcho, 84}},
         3000},
    };
    for (const Case& c : cases) {
        PacketQueue queue(nullptr);
        std::vector<Bytes> in;
        for (const Step& step : c.steps) {
            in.push_back(
                numbered(flowPacket(step.flow, step.size, 7, step.fragment ? 0 : 0, step.fragment),
                         static_cast<uint16_t>(in.size())));
            ASSERT_TRUE(queue.push(in.back().data(), in.back().size())) << c.name;
        }
        expectEachFlowInOrder(in, takeAll(queue, c.limit), c.name);
    }
}

TEST(PacketQueue, LargerPacketsAreBoundedByBytesSmallOnesByTheCount) {
    PacketQueue queue(nullptr);
    EXPECT_EQ(queue.byteLimit(), kSendQueueMinBytes);
    size_t bytes = 0;
    int accepted = 0;
    for (;; ++accepted) {
        const Bytes p = flowPacket(kUpload, 1400, static_cast<uint8_t>(accepted));
        if (!queue.push(p.data(), p.size())) {
            break;
        }
        bytes += p.size();
    }
    EXPECT_LE(bytes, kSendQueueMinBytes);
    EXPECT_GT(bytes + 1400, kSendQueueMinBytes);
    // Small packets still find room, up to the count bound.
    int small = 0;
    for (; small < 1000; ++small) {
        const Bytes p = flowPacket(kDownloadAcks, 52, static_cast<uint8_t>(small));
        if (!queue.push(p.data(), p.size())) {
            break;
        }
    }
    EXPECT_EQ(static_cast<size_t>(accepted + small), kSendQueueLimit);
    // A lone packet larger than the bound would be is never refused for its bytes.
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    const Bytes largest = flowPacket(kUpload, kMaxTunPacket);
    EXPECT_TRUE(queue.push(largest.data(), largest.size()));
}

TEST(PacketQueue, TheByteBoundFollowsWhatTheChannelSends) {
    struct Case {
        size_t bytesPerMs;  // sent over one measuring window
        size_t limit;
    };
    const Case cases[] = {
        {0, kSendQueueMinBytes},
        {6250, kSendQueueMinBytes},  // 50 Mbit/s: 5 ms is less than two writes
        {30000, 30000 * kSendQueueMs},
        {62500, 62500 * kSendQueueMs},  // 500 Mbit/s
        {1000000, kSendQueueLimit * kMaxTunPacket},
    };
    for (const Case& c : cases) {
        PacketQueue queue(nullptr);
        queue.noteSent(0, 1000);
        for (int64_t ms = 1; ms <= kSendRateWindowMs; ++ms) {
            EXPECT_EQ(queue.byteLimit(), kSendQueueMinBytes) << "before the window is over";
            queue.noteSent(c.bytesPerMs, 1000 + ms);
        }
        EXPECT_EQ(queue.byteLimit(), c.limit) << c.bytesPerMs;
        // As many 2048-byte packets as the bound holds, within the count bound.
        size_t accepted = 0;
        for (; accepted < kSendQueueLimit; ++accepted) {
            const Bytes p = flowPacket(kUpload, 2048);
            if (!queue.push(p.data(), p.size())) {
                break;
            }
        }
        EXPECT_EQ(accepted, std::min({kSendQueueLimit - kSmallPacketReserve,
                                      std::max<size_t>(1, c.limit / 2048)}))
            << c.bytesPerMs;
    }
}

TEST(PacketQueue, ConcurrentProducerAndConsumerLoseNothingAndKeepEachFlow) {
    PacketQueue queue(nullptr);
    constexpr int kPackets = 20000;
    // Several flows, small and large, a few fragments; each packet numbered by the order pushed.
    std::vector<Bytes> in;
    std::mt19937 random(5);
    const Flow flows[] = {kUpload, kDownloadAcks,           kEcho,
                          kLookup, {17, 2, 1, 33000, 4000}, {6, 3, 1, 40000, 5201}};
    for (int i = 0; i < kPackets; ++i) {
        const Flow& flow = flows[random() % 6];
        const size_t size = random() % 3 == 0 ? 1400 : 40 + random() % 300;
        const bool fragment = flow.protocol == 17 && random() % 5 == 0;
        in.push_back(numbered(flowPacket(flow, size, static_cast<uint8_t>(i), 0, fragment),
                              static_cast<uint16_t>(i)));
    }
    std::thread producer([&] {
        for (const Bytes& p : in) {
            while (!queue.push(p.data(), p.size())) {
                std::this_thread::yield();  // full: the consumer is behind; try again
            }
        }
    });
    std::vector<Bytes> out;
    std::vector<size_t> limits = {32768, 2000, 100, 16384};
    for (size_t round = 0; out.size() < in.size(); ++round) {
        Bytes frames;
        std::vector<size_t> lengths;
        queue.takeFrames(frames, lengths, limits[round % limits.size()]);
        size_t at = 0;
        for (size_t length : lengths) {
            out.emplace_back(
                frames.begin() + static_cast<ptrdiff_t>(at + kFrameHeaderSize),
                frames.begin() + static_cast<ptrdiff_t>(at + kFrameHeaderSize + length));
            at += kFrameHeaderSize + length;
        }
    }
    producer.join();
    EXPECT_EQ(queue.size(), 0u);
    expectEachFlowInOrder(in, out, "concurrent");
}

}  // namespace
}  // namespace tarvo::tunnel
