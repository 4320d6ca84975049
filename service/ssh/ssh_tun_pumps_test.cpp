#include "service/ssh/ssh_tun_pumps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/ssh/ssh_tun_test_packets.h"
#include "tarvo/platform/sockets.h"

namespace tarvo::tunnel {
namespace {

using test_packets::Bytes;
using test_packets::frame;
using test_packets::ipv4;

// A channel that plays a script: what each read returns, how much each write takes, the
// server's window; it records every call in order. A write that would block leaves its packet
// half-sent; data a read returns counts as arrived; each wait advances the clock by its time.
struct ScriptedChannel final : TunChannel {
    // Reads: each entry is data (a chunk) or a result code; empty script means "would block".
    struct Read {
        Bytes data;
        ptrdiff_t code = 0;
    };
    std::deque<Read> reads;
    bool eofFlag = false;
    std::deque<ptrdiff_t> writeResults;  // overrides, front first; otherwise take up to writeTake
    size_t writeTake = SIZE_MAX;
    size_t window = SIZE_MAX;
    int keepaliveResult = 0;
    // A read that returns data leaves libssh2's own packet (an answer) half-sent.
    bool readLeavesHalfSent = false;
    ptrdiff_t drainResult = kChannelWouldBlock;
    // Called at each wait with the number of waits so far; the test stops the pumps here.
    std::function<void(int)> onWait;

    std::vector<std::string> ops;
    std::vector<size_t> writeSizes;
    std::vector<bool> waitWantedOutput;
    Bytes wire;
    int waits = 0;
    bool halfSent = false;
    uint64_t arrived = 0;
    int64_t clockMs = 0;

    ptrdiff_t write(const uint8_t* data, size_t size) override {
        ops.push_back("write");
        writeSizes.push_back(size);
        EXPECT_LE(size, window) << "a write larger than the server's window";
        halfSent = false;
        if (!writeResults.empty()) {
            const ptrdiff_t rc = writeResults.front();
            writeResults.pop_front();
            halfSent = rc == kChannelWouldBlock;
            if (rc <= 0) {
                return rc;
            }
            size = std::min(size, static_cast<size_t>(rc));
        }
        size = std::min(size, writeTake);
        wire.insert(wire.end(), data, data + size);
        if (window != SIZE_MAX) {
            window -= size;
        }
        return static_cast<ptrdiff_t>(size);
    }

    ptrdiff_t read(uint8_t* data, size_t size) override {
        ops.push_back("read");
        halfSent = false;
        if (reads.empty()) {
            return kChannelWouldBlock;
        }
        Read r = std::move(reads.front());
        reads.pop_front();
        if (r.data.empty()) {
            return r.code;
        }
        EXPECT_LE(r.data.size(), size);
        std::copy(r.data.begin(), r.data.end(), data);
        arrived += r.data.size();
        halfSent = readLeavesHalfSent;
        return static_cast<ptrdiff_t>(r.data.size());
    }

    ptrdiff_t drain() override {
        ops.push_back("drain");
        halfSent = false;
        return drainResult;
    }

    bool eof() override { return eofFlag; }

    int keepalive() override {
        ops.push_back("keepalive");
        return keepaliveResult;
    }

    size_t writeWindow() override { return window; }
    bool sendPending() override { return halfSent; }
    uint64_t bytesArrived() override { return arrived; }
    int64_t nowMs() override { return clockMs; }

    void wait(PumpWait what, int timeoutMs) override {
        ops.push_back("wait");
        waitWantedOutput.push_back(what == PumpWait::output);
        clockMs += timeoutMs;
        ++waits;
        if (onWait) {
            onWait(waits);
        }
    }
};

struct PumpRun {
    std::vector<std::string> words;
    std::vector<Bytes> packets;
    uint64_t rx = 0;
    uint64_t tx = 0;
};

// Runs the pumps; they must end by themselves or when the script sets stop (bounded: a pump
// that never ends is stopped after many waits and the test fails).
PumpRun pump(ScriptedChannel& channel, PacketQueue& queue, std::atomic<bool>& stop) {
    PumpRun run;
    SshTunCallbacks callbacks;
    callbacks.onState = [&](const std::string& w) { run.words.push_back(w); };
    callbacks.onPacket = [&](Bytes&& p) { run.packets.push_back(std::move(p)); };
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};
    auto script = channel.onWait;
    channel.onWait = [&](int waits) {
        if (script) {
            script(waits);
        }
        if (waits > 10000) {
            ADD_FAILURE() << "the pumps never ended";
            stop = true;
        }
    };
    runPumps(channel, queue, stop, callbacks, rx, tx);
    run.rx = rx;
    run.tx = tx;
    return run;
}

// Runs the pumps over any channel until they end or the script sets stop.
PumpRun pumpAny(TunChannel& channel, PacketQueue& queue, std::atomic<bool>& stop) {
    PumpRun run;
    SshTunCallbacks callbacks;
    callbacks.onState = [&](const std::string& w) { run.words.push_back(w); };
    callbacks.onPacket = [&](Bytes&& p) { run.packets.push_back(std::move(p)); };
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};
    runPumps(channel, queue, stop, callbacks, rx, tx);
    run.rx = rx;
    run.tx = tx;
    return run;
}

void push(PacketQueue& queue, const Bytes& packet) {
    ASSERT_TRUE(queue.push(packet.data(), packet.size()));
}

Bytes framesOf(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) {
        appendFrame(out, p.data(), p.size());
    }
    return out;
}

// Stops once the queue is empty and everything reached the wire.
std::function<void(int)> stopWhenSent(PacketQueue& queue, ScriptedChannel& channel,
                                      std::atomic<bool>& stop, size_t wireBytes) {
    return [&queue, &channel, &stop, wireBytes](int) {
        if (queue.size() == 0 && channel.wire.size() == wireBytes) {
            stop = true;
        }
    };
}

TEST(Pumps, SendsTheFirst256QueuedPacketsInOrderAndCountsThem) {
    PacketQueue queue(nullptr);
    std::vector<Bytes> packets;
    uint64_t total = 0;
    for (int i = 0; i < 257; ++i) {
        Bytes p = ipv4(20 + static_cast<size_t>(i) * 7, static_cast<uint8_t>(i));
        const bool taken = queue.push(p.data(), p.size());
        EXPECT_EQ(taken, i < 256);
        if (taken) {
            total += p.size();
            packets.push_back(std::move(p));
        }
    }
    ScriptedChannel channel;
    std::atomic<bool> stop{false};
    const Bytes expected = framesOf(packets);
    channel.onWait = stopWhenSent(queue, channel, stop, expected.size());
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_EQ(channel.wire, expected);
    EXPECT_EQ(run.tx, total);
    EXPECT_TRUE(run.words.empty());
}

TEST(Pumps, PartlyTakenWritesContinueAndCountOnlyWholeFrames) {
    for (size_t take : {1, 7, 101, 4096}) {
        PacketQueue queue(nullptr);
        const std::vector<Bytes> packets = {ipv4(20, 1), ipv4(2048, 2), ipv4(300, 3)};
        for (const Bytes& p : packets) {
            push(queue, p);
        }
        const Bytes expected = framesOf(packets);
        ScriptedChannel channel;
        channel.writeTake = take;
        std::atomic<bool> stop{false};
        channel.onWait = stopWhenSent(queue, channel, stop, expected.size());
        const PumpRun run = pump(channel, queue, stop);
        EXPECT_EQ(channel.wire, expected) << take;
        EXPECT_EQ(run.tx, 20u + 2048 + 300) << take;
    }
}

TEST(Pumps, TheCounterFollowsWholeFramesOnly) {
    PacketQueue queue(nullptr);
    const std::vector<Bytes> packets = {ipv4(100, 1), ipv4(100, 2)};
    for (const Bytes& p : packets) {
        push(queue, p);
    }
    ScriptedChannel channel;
    channel.writeResults = {50, kChannelWouldBlock, 60, kChannelWouldBlock, 94};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> tx{0};
    std::atomic<uint64_t> rx{0};
    std::vector<uint64_t> counted;
    channel.onWait = [&](int waits) {
        // Frames are 102 bytes: the count includes exactly the frames wholly on the wire.
        const uint64_t whole = channel.wire.size() / 102 * 100;
        EXPECT_EQ(tx, whole) << "after " << channel.wire.size() << " bytes";
        counted.push_back(tx);
        stop = channel.wire.size() == 204 || waits > 20;
    };
    runPumps(channel, queue, stop, SshTunCallbacks{}, rx, tx);
    EXPECT_EQ(channel.wire, framesOf(packets));
    EXPECT_EQ(tx, 200u);
    EXPECT_TRUE(std::find(counted.begin(), counted.end(), 100u) != counted.end());
}

TEST(Pumps, DecodesFramesFromReadsAndHandsPacketsOn) {
    PacketQueue queue(nullptr);
    const Bytes a = ipv4(20, 1);
    const Bytes b = ipv4(1500, 2);
    Bytes stream = framesOf({a, b});
    ScriptedChannel channel;
    channel.reads.push_back({Bytes(stream.begin(), stream.begin() + 30)});
    channel.reads.push_back({Bytes(stream.begin() + 30, stream.end())});
    std::atomic<bool> stop{false};
    channel.onWait = [&](int) { stop = channel.reads.empty(); };
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_EQ(run.packets, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(run.rx, 1520u);
    EXPECT_TRUE(run.words.empty());
}

TEST(Pumps, EachFailureEndsThePumpsWithItsWord) {
    struct Case {
        const char* name;
        std::function<void(ScriptedChannel&, PacketQueue&)> arrange;
        std::string word;
    };
    const Case cases[] = {
        {"a write that returns 0",
         [](ScriptedChannel& c, PacketQueue& q) {
             push(q, ipv4(60));
             c.writeResults = {0};
         },
         "write_failed"},
        {"a failed write",
         [](ScriptedChannel& c, PacketQueue& q) {
             push(q, ipv4(60));
             c.writeResults = {-7};
         },
         "write_failed"},
        {"a failed read",
         [](ScriptedChannel& c, PacketQueue&) {
             c.reads.push_back({{}, -43});
         },
         "read_failed"},
        {"the server's end of data",
         [](ScriptedChannel& c, PacketQueue&) {
             c.reads.push_back({{}, 0});
             c.eofFlag = true;
         },
         "eof"},
        {"a failed keepalive", [](ScriptedChannel& c, PacketQueue&) { c.keepaliveResult = -7; },
         "keepalive_failed"},
        {"a failed drain of a half-sent answer",
         [](ScriptedChannel& c, PacketQueue&) {
             c.reads.push_back({frame(ipv4(60))});
             c.readLeavesHalfSent = true;
             c.drainResult = -43;
         },
         "read_failed"},
        {"the server's end of data met by the drain, with data still unread",
         [](ScriptedChannel& c, PacketQueue&) {
             c.reads.push_back({frame(ipv4(60))});
             c.readLeavesHalfSent = true;
             c.drainResult = 0;
         },
         "eof"},
        {"a frame length over 2048",
         [](ScriptedChannel& c, PacketQueue&) {
             c.reads.push_back({{0x08, 0x01}});
         },
         "invalid_frame_length"},
        {"a frame without an IPv4 packet",
         [](ScriptedChannel& c, PacketQueue&) {
             Bytes p = ipv4(40);
             p[0] = 0x60;
             c.reads.push_back({frame(p)});
         },
         "invalid_packet"},
    };
    for (const Case& c : cases) {
        PacketQueue queue(nullptr);
        ScriptedChannel channel;
        c.arrange(channel, queue);
        std::atomic<bool> stop{false};
        const PumpRun run = pump(channel, queue, stop);
        EXPECT_EQ(run.words, std::vector<std::string>{c.word}) << c.name;
        EXPECT_FALSE(stop) << c.name << ": the pumps ended by themselves";
    }
}

TEST(Pumps, AFailureCausedByStopIsNoFailureWord) {
    // stop shuts the socket down while a pass runs: the read that fails because of it is not
    // the server's doing.
    PacketQueue queue(nullptr);
    push(queue, ipv4(60));
    ScriptedChannel channel;
    std::atomic<bool> stop{false};
    channel.reads.push_back({{}, -43});
    struct StoppingChannel final : TunChannel {
        ScriptedChannel& inner;
        std::atomic<bool>& stop;
        StoppingChannel(ScriptedChannel& c, std::atomic<bool>& s) : inner(c), stop(s) {}
        ptrdiff_t write(const uint8_t* d, size_t n) override {
            stop = true;
            return inner.write(d, n);
        }
        ptrdiff_t read(uint8_t* d, size_t n) override { return inner.read(d, n); }
        ptrdiff_t drain() override { return inner.drain(); }
        bool eof() override { return inner.eof(); }
        int keepalive() override { return inner.keepalive(); }
        size_t writeWindow() override { return inner.writeWindow(); }
        bool sendPending() override { return inner.sendPending(); }
        uint64_t bytesArrived() override { return inner.bytesArrived(); }
        int64_t nowMs() override { return inner.nowMs(); }
        void wait(PumpWait w, int t) override { inner.wait(w, t); }
    } stopping(channel, stop);
    std::vector<std::string> words;
    SshTunCallbacks callbacks;
    callbacks.onState = [&](const std::string& w) { words.push_back(w); };
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};
    runPumps(stopping, queue, stop, callbacks, rx, tx);
    EXPECT_TRUE(words.empty()) << words[0];
    EXPECT_TRUE(channel.reads.empty()) << "the read was made";
}

TEST(Pumps, AReadOfNothingWithoutEndOfDataGoesOn) {
    PacketQueue queue(nullptr);
    ScriptedChannel channel;
    channel.reads.push_back({{}, 0});
    channel.reads.push_back({frame(ipv4(20))});
    std::atomic<bool> stop{false};
    channel.onWait = [&](int) { stop = channel.reads.empty(); };
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_TRUE(run.words.empty());
    EXPECT_EQ(run.packets.size(), 1u);
}

TEST(Pumps, StopEndsThePumpsWithoutAWordAndLosesAPartlyWrittenFrame) {
    PacketQueue queue(nullptr);
    push(queue, ipv4(100));
    ScriptedChannel channel;
    channel.writeResults = {10, kChannelWouldBlock};
    std::atomic<bool> stop{false};
    channel.onWait = [&](int) { stop = true; };
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_TRUE(run.words.empty());
    EXPECT_EQ(run.tx, 0u);
    EXPECT_EQ(channel.wire.size(), 10u);
}

// libssh2's one half-sent packet, modelled: a call that sends commits its packet, and when the
// socket cannot take all of it answers "would block"; until that same call is repeated and the
// rest has gone, any other call that must send fails as libssh2 fails it (a write and a
// keepalive with -39, a read whose window adjust falls due with -7). Reads owe an adjust after
// every 64 KiB they return, and send it before they read. The server's want-reply requests are
// answered by whatever reads the transport (a read after its adjust, a write before it sends,
// drain), and an answer left half-sent is taken up by the next of them; the read still returns
// its data. Each wait gives the socket room for a random number of bytes (often none, sometimes
// a few), advances the clock by 20 ms, and a keepalive falls due every 10 s.
struct OnePacketChannel final : TunChannel {
    enum class Owner { none, write, read, keepalive, reply };
    Owner owner = Owner::none;
    const uint8_t* pendingData = nullptr;
    size_t pendingSize = 0;
    size_t unsent = 0;  // of the committed packet
    size_t room = 0;
    std::mt19937 random{19};
    std::deque<Bytes> incoming;  // chunks the server has sent
    int requests = 0;            // want-reply requests the server has sent, not yet read
    size_t sinceAdjust = 0;
    int64_t clockMs = 0;
    int64_t lastKeepaliveMs = 0;
    uint64_t arrived = 0;
    int keepalives = 0;
    int resumedWrites = 0;
    int resumedReads = 0;
    int replies = 0;
    int resumedReplies = 0;
    int lostReplies = 0;  // read while another packet was half-sent: libssh2 drops the answer
    Bytes wire;
    std::function<void(int)> onWait;
    int waits = 0;

    // Sends what the socket takes of the committed packet; true when all of it has gone.
    bool send() {
        const size_t n = std::min(unsent, room);
        unsent -= n;
        room -= n;
        return unsent == 0;
    }

    // Reads the transport: first the rest of a half-sent answer, then each request read is
    // answered. False while an answer is left half-sent.
    bool readTransport() {
        if (owner == Owner::reply) {
            if (!send()) {
                return false;
            }
            owner = Owner::none;
            ++resumedReplies;
            ++replies;
        }
        for (; requests > 0; --requests) {
            arrived += 40;
            if (owner != Owner::none) {
                ++lostReplies;
                continue;
            }
            unsent = 48;
            if (!send()) {
                owner = Owner::reply;
                --requests;
                return false;
            }
            ++replies;
        }
        return true;
    }

    ptrdiff_t write(const uint8_t* data, size_t size) override {
        if (owner == Owner::write) {
            EXPECT_EQ(data, pendingData) << "a half-sent write resumed with other bytes";
            EXPECT_EQ(size, pendingSize) << "a half-sent write resumed with another size";
            if (!send()) {
                return kChannelWouldBlock;
            }
            owner = Owner::none;
            ++resumedWrites;
            return static_cast<ptrdiff_t>(pendingSize);
        }
        // A new write reads the transport first.
        readTransport();
        if (owner != Owner::none) {
            return kChannelBadUse;
        }
        size = std::min<size_t>(size, 32700);
        wire.insert(wire.end(), data, data + size);
        unsent = size + 64;
        if (!send()) {
            owner = Owner::write;
            pendingData = data;
            pendingSize = size;
            return kChannelWouldBlock;
        }
        return static_cast<ptrdiff_t>(size);
    }

    ptrdiff_t read(uint8_t* data, size_t size) override {
        if (owner == Owner::read || sinceAdjust >= 65536) {
            if (owner != Owner::none && owner != Owner::read) {
                return -7;
            }
            if (owner == Owner::none) {
                unsent = 64;
            }
            if (!send()) {
                owner = Owner::read;
                return kChannelWouldBlock;
            }
            if (owner == Owner::read) {
                ++resumedReads;
            }
            owner = Owner::none;
            sinceAdjust = 0;
        }
        readTransport();
        if (incoming.empty()) {
            return kChannelWouldBlock;
        }
        Bytes chunk = std::move(incoming.front());
        incoming.pop_front();
        EXPECT_LE(chunk.size(), size);
        std::copy(chunk.begin(), chunk.end(), data);
        sinceAdjust += chunk.size();
        arrived += chunk.size();
        return static_cast<ptrdiff_t>(chunk.size());
    }

    ptrdiff_t drain() override {
        readTransport();
        return kChannelWouldBlock;
    }

    bool eof() override { return false; }

    int keepalive() override {
        if (clockMs - lastKeepaliveMs < 10000) {
            return 0;
        }
        if (owner != Owner::none) {
            return -39;
        }
        // The client sends a keepalive only into a writable socket, which takes a small
        // packet whole.
        if (room < 64) {
            return 0;
        }
        unsent = 64;
        send();
        lastKeepaliveMs = clockMs;
        ++keepalives;
        arrived += 32;  // the server's reply
        return 0;
    }

    size_t writeWindow() override { return SIZE_MAX; }
    bool sendPending() override { return owner != Owner::none; }
    uint64_t bytesArrived() override { return arrived; }
    int64_t nowMs() override { return clockMs; }

    void wait(PumpWait, int) override {
        clockMs += kPumpWaitMs;
        ++waits;
        const uint32_t r = random();
        room = r % 3 == 0 ? 0 : r % 3 == 1 ? r % 64 : r % 40000;
        if (onWait) {
            onWait(waits);
        }
    }
};

// Both ways busy for a minute of the channel's clock: packets queued and frames arriving on
// every wait, and the server's want-reply requests every `requestEveryWaits` waits (0: none).
// The session lives; every packet taken went out whole and in order, and every frame that
// arrived was handed on in order.
void pumpBothWaysUnderLoad(OnePacketChannel& channel, int requestEveryWaits) {
    PacketQueue queue(nullptr);
    std::atomic<bool> stop{false};
    std::vector<Bytes> sent;
    std::vector<Bytes> expectedIn;
    uint8_t seq = 0;
    channel.onWait = [&](int waits) {
        for (int i = 0; i < 4; ++i) {
            Bytes p = ipv4(1400, seq++);
            if (queue.push(p.data(), p.size())) {
                sent.push_back(std::move(p));
            }
            Bytes in = ipv4(1400, static_cast<uint8_t>(seq + 100));
            channel.incoming.push_back(frame(in));
            expectedIn.push_back(std::move(in));
        }
        if (requestEveryWaits > 0 && waits % requestEveryWaits == 0) {
            ++channel.requests;
        }
        stop = waits >= 3000;
    };
    const PumpRun run = pumpAny(channel, queue, stop);
    EXPECT_TRUE(run.words.empty()) << run.words[0] << " after " << channel.clockMs << " ms";
    EXPECT_GE(channel.keepalives, 5);
    EXPECT_GT(channel.resumedWrites, 0);
    const Bytes all = framesOf(sent);
    ASSERT_LE(channel.wire.size(), all.size());
    EXPECT_TRUE(std::equal(channel.wire.begin(), channel.wire.end(), all.begin()));
    EXPECT_GT(channel.wire.size(), all.size() / 2);
    ASSERT_LE(run.packets.size(), expectedIn.size());
    EXPECT_TRUE(std::equal(run.packets.begin(), run.packets.end(), expectedIn.begin()));
    EXPECT_GT(run.packets.size(), expectedIn.size() / 2);
}

TEST(PumpsOnePacket, UnderLoadOnlyTheHalfSentCallIsRepeatedAndTheSessionLives) {
    OnePacketChannel channel;
    pumpBothWaysUnderLoad(channel, 0);
    EXPECT_GT(channel.resumedReads, 0);
}

TEST(PumpsOnePacket, ServerRequestsAnsweredInsideReadsDoNotEndALoadedSession) {
    // A request every 100 ms, as an OpenSSH server with a short ClientAliveInterval sends, for
    // several seeds of the socket's room.
    for (const uint32_t seed : {19u, 7u, 1234u}) {
        OnePacketChannel channel;
        channel.random.seed(seed);
        pumpBothWaysUnderLoad(channel, 5);
        EXPECT_GT(channel.resumedReplies, 0) << seed << ": no answer was ever left half-sent";
        EXPECT_EQ(channel.lostReplies, 0) << seed;
        // 600 requests came; the last few may still be unread or on their way at the end.
        EXPECT_GE(channel.replies, 590) << seed;
    }
}

TEST(PumpsSilence, AServerSilentForThreeKeepaliveIntervalsEndsTheSession) {
    struct Case {
        const char* name;
        std::function<void(ScriptedChannel&, PacketQueue&)> arrange;
    };
    const Case cases[] = {
        {"an idle link", [](ScriptedChannel&, PacketQueue&) {}},
        {"a frame cut off, then nothing",
         [](ScriptedChannel& c, PacketQueue&) {
             const Bytes f = frame(ipv4(600));
             c.reads.push_back({Bytes(f.begin(), f.begin() + 100)});
         }},
        {"a write left half-sent by a server that stopped reading",
         [](ScriptedChannel& c, PacketQueue& q) {
             push(q, ipv4(600));
             c.writeResults.assign(100000, kChannelWouldBlock);
         }},
    };
    for (const Case& c : cases) {
        PacketQueue queue(nullptr);
        ScriptedChannel channel;
        c.arrange(channel, queue);
        std::atomic<bool> stop{false};
        int64_t endedAt = -1;
        SshTunCallbacks callbacks;
        std::vector<std::string> words;
        callbacks.onState = [&](const std::string& w) {
            words.push_back(w);
            endedAt = channel.clockMs;
        };
        channel.onWait = [&](int) { stop = channel.clockMs > 120000; };
        std::atomic<uint64_t> rx{0};
        std::atomic<uint64_t> tx{0};
        runPumps(channel, queue, stop, callbacks, rx, tx);
        EXPECT_EQ(words, std::vector<std::string>{"keepalive_timeout"}) << c.name;
        EXPECT_GE(endedAt, kServerSilenceLimitMs) << c.name;
        EXPECT_LE(endedAt, kServerSilenceLimitMs + 100) << c.name;
    }
}

TEST(PumpsSilence, AnythingFromTheServerRestartsTheTime) {
    PacketQueue queue(nullptr);
    ScriptedChannel channel;
    std::atomic<bool> stop{false};
    // A keepalive reply, seen only as bytes arrived, every 25 s for two minutes.
    channel.onWait = [&](int) {
        if (channel.clockMs % 25000 == 0) {
            channel.arrived += 32;
        }
        stop = channel.clockMs >= 120000;
    };
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_TRUE(run.words.empty()) << run.words[0];
}

// Throughput: everything queued goes out before the pumps wait, consecutive frames share
// writes, and the socket is watched for output while a write waits.

TEST(PumpsThroughput, EveryQueuedPacketIsWrittenBeforeTheFirstWait) {
    PacketQueue queue(nullptr);
    std::vector<Bytes> packets;
    for (int i = 0; i < 40; ++i) {
        packets.push_back(ipv4(1400, static_cast<uint8_t>(i)));
        push(queue, packets.back());
    }
    ScriptedChannel channel;
    std::atomic<bool> stop{false};
    Bytes wireAtFirstWait;
    channel.onWait = [&](int waits) {
        if (waits == 1) {
            wireAtFirstWait = channel.wire;
        }
        stop = true;
    };
    pump(channel, queue, stop);
    EXPECT_EQ(wireAtFirstWait, framesOf(packets));
}

TEST(PumpsThroughput, ConsecutiveFramesShareWritesUpToOneChannelPacket) {
    PacketQueue queue(nullptr);
    std::vector<Bytes> packets;
    for (int i = 0; i < 40; ++i) {
        packets.push_back(ipv4(1400, static_cast<uint8_t>(i)));
        push(queue, packets.back());
    }
    const Bytes expected = framesOf(packets);
    ScriptedChannel channel;
    std::atomic<bool> stop{false};
    channel.onWait = stopWhenSent(queue, channel, stop, expected.size());
    pump(channel, queue, stop);
    EXPECT_EQ(channel.wire, expected);
    // 40 frames of 1402 bytes: 23 fit in 32768, so two writes.
    EXPECT_EQ(channel.writeSizes, (std::vector<size_t>{23 * 1402, 17 * 1402}));
}

TEST(PumpsThroughput, WritesStayWithinTheServersWindowAndWaitForItToOpen) {
    PacketQueue queue(nullptr);
    std::vector<Bytes> packets;
    for (int i = 0; i < 10; ++i) {
        packets.push_back(ipv4(500, static_cast<uint8_t>(i)));
        push(queue, packets.back());
    }
    const Bytes expected = framesOf(packets);
    ScriptedChannel channel;
    channel.window = 1200;
    std::atomic<bool> stop{false};
    std::vector<size_t> wireAtWait;
    channel.onWait = [&](int) {
        wireAtWait.push_back(channel.wire.size());
        channel.window = 1200;  // the server's window adjust arrives
        stop = channel.wire.size() == expected.size();
    };
    pump(channel, queue, stop);
    EXPECT_EQ(channel.wire, expected);
    // No write ever met a closed window (a write of 0 would end the session).
    EXPECT_EQ(std::count(channel.writeSizes.begin(), channel.writeSizes.end(), 0u), 0);
    EXPECT_EQ(wireAtWait, (std::vector<size_t>{1200, 2400, 3600, 4800, 5020}));
    // A closed window waits for input (the adjust), not for a writable socket.
    EXPECT_EQ(channel.waitWantedOutput, std::vector<bool>(5, false));
}

TEST(PumpsThroughput, AWriteThatWouldBlockWaitsForOutput) {
    PacketQueue queue(nullptr);
    push(queue, ipv4(100));
    ScriptedChannel channel;
    channel.writeResults = {kChannelWouldBlock, kChannelWouldBlock};
    std::atomic<bool> stop{false};
    channel.onWait = [&](int waits) { stop = waits == 3; };
    pump(channel, queue, stop);
    EXPECT_EQ(channel.waitWantedOutput, (std::vector<bool>{true, true, false}));
}

TEST(PumpsThroughput, ReadsUntilTheChannelWouldBlockBeforeWaiting) {
    PacketQueue queue(nullptr);
    ScriptedChannel channel;
    for (int i = 0; i < 5; ++i) {
        channel.reads.push_back({frame(ipv4(1000, static_cast<uint8_t>(i)))});
    }
    std::atomic<bool> stop{false};
    size_t packetsAtFirstWait = 0;
    channel.onWait = [&](int) {
        packetsAtFirstWait = 5 - channel.reads.size();
        stop = true;
    };
    const PumpRun run = pump(channel, queue, stop);
    EXPECT_EQ(packetsAtFirstWait, 5u);
    EXPECT_EQ(run.packets.size(), 5u);
}

TEST(PumpsThroughput, APacketQueuedDuringTheWaitWakesIt) {
    int32_t error = 0;
    platform::Sockets& sockets = platform::nativeSockets();
    ASSERT_TRUE(sockets.startup());
    auto wakeup = sockets.createWakeup(error);
    ASSERT_NE(wakeup, nullptr);
    PacketQueue queue(wakeup.get());

    // The channel's wait polls the wake-up as the client's does, without a time-out, so only
    // the signal of the queued packet can end it.
    struct WakingChannel final : TunChannel {
        platform::Sockets& sockets;
        platform::WakeupSignal& wakeup;
        std::function<void()> onFirstWait;
        std::atomic<bool>& stop;
        Bytes wire;
        int waits = 0;
        bool woken = false;
        WakingChannel(platform::Sockets& s, platform::WakeupSignal& w, std::atomic<bool>& st)
            : sockets(s), wakeup(w), stop(st) {}
        ptrdiff_t write(const uint8_t* data, size_t size) override {
            wire.insert(wire.end(), data, data + size);
            stop = true;
            return static_cast<ptrdiff_t>(size);
        }
        ptrdiff_t read(uint8_t*, size_t) override { return kChannelWouldBlock; }
        ptrdiff_t drain() override { return kChannelWouldBlock; }
        bool eof() override { return false; }
        int keepalive() override { return 0; }
        size_t writeWindow() override { return SIZE_MAX; }
        bool sendPending() override { return false; }
        uint64_t bytesArrived() override { return 0; }
        int64_t nowMs() override { return 0; }
        void wait(PumpWait, int) override {
            if (stop) {
                return;
            }
            if (++waits == 1) {
                onFirstWait();
            }
            platform::PollEntry entry{wakeup.handle(), platform::kPollIn, 0};
            int32_t e = 0;
            // Bounded so a missing signal fails rather than hangs.
            if (sockets.poll(&entry, 1, 30000, e) == 1) {
                wakeup.clear();
                woken = true;
            } else {
                stop = true;
            }
        }
    };
    std::atomic<bool> stop{false};
    WakingChannel channel(sockets, *wakeup, stop);
    std::thread producer;
    const Bytes packet = ipv4(64, 9);
    channel.onFirstWait = [&] {
        producer = std::thread([&] { queue.push(packet.data(), packet.size()); });
    };
    std::atomic<uint64_t> rx{0};
    std::atomic<uint64_t> tx{0};
    runPumps(channel, queue, stop, SshTunCallbacks{}, rx, tx);
    producer.join();
    EXPECT_TRUE(channel.woken);
    EXPECT_EQ(channel.wire, frame(packet));
    EXPECT_EQ(tx, 64u);
    wakeup.reset();
    sockets.cleanup();
}

}  // namespace
}  // namespace tarvo::tunnel
