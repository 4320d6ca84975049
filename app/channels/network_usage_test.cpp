/*
 * Checks the widening of 32-bit counters, the choice of counted interfaces and NetworkUsage end to
 * end. Readers are replaced by scripted or generated tables, output goes to nullptr or a temporary
 * file, and channel answers are captured by devicetest::RecordingResult. The scripted test traces
 * histories across a failed read and a reset; the concurrent test checks that each reading and its
 * widening stay together.
 */
#include "app/channels/network_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/channels/device_test_support.h"

namespace corvel {
namespace {

TEST(WidenCounterTest, FollowsWrapAroundsPerInterface) {
    struct Case {
        const char* what;
        bool stored;
        uint64_t before;
        uint32_t raw;
        uint64_t expected;
    };
    // Each case starts from a fresh history; the restart case shows that any drop counts as a
    // wrap: from 0x300000123 to raw 0 the gap is rounded up, giving 0x400000000.
    const Case cases[] = {
        {"first reading is the raw value", false, 0, 0x1234, 0x1234},
        {"growth keeps the raw value", true, 0x100, 0x200, 0x200},
        {"equal value stays", true, 0x500, 0x500, 0x500},
        {"one wrap", true, 0xFFFFFF00ull, 0x100, 0x100000100ull},
        {"above 2^32 keeps growing modulo 2^32", true, 0x1FFFFFFF0ull, 0x10, 0x200000010ull},
        {"above 2^32 without wrap takes the raw value", true, 0x100000010ull, 0x20, 0x100000020ull},
        {"counter restarted from 0 jumps above the stored value", true, 0x300000123ull, 0,
         0x400000000ull},
        {"raw equal to the low bits of the stored value", true, 0x2FFFFFFFFull, 0xFFFFFFFF,
         0x2FFFFFFFFull},
    };
    for (const Case& c : cases) {
        CounterHistory history;
        if (c.stored)
            history[7] = c.before;
        // A second interface whose entry must survive every call, since the history is keyed by
        // index.
        history[8] = 0xABCD;
        EXPECT_EQ(WidenCounter(history, 7, c.raw), c.expected) << c.what;
        EXPECT_EQ(history[7], c.expected) << c.what;
        EXPECT_EQ(history[8], 0xABCDu) << c.what << ": another interface's history moved";
    }
}

TEST(WidenCounterTest, CountedInterfaces) {
    EXPECT_TRUE(IsCountedInterface("WireGuard Tunnel"));
    EXPECT_TRUE(IsCountedInterface("corvel - WireGuard Tunnel #2"));
    // Npcap rows are excluded even when they also name the tunnel.
    EXPECT_FALSE(IsCountedInterface("WireGuard Tunnel-Npcap Packet Driver (NPCAP)-0000"));
    EXPECT_FALSE(IsCountedInterface("wireguard tunnel"));
    EXPECT_FALSE(IsCountedInterface("Wintun Userspace Tunnel"));
}

// A table that a test scripts reading by reading; an empty optional is a failed read.
struct ScriptedTable {
    std::vector<std::optional<std::vector<InterfaceRow>>> readings;
    size_t next = 0;
    bool operator()(std::vector<InterfaceRow>& rows) {
        // at() throws once the script runs out, so an extra Get fails the test instead of reading
        // past the end.
        auto& reading = readings.at(next++);
        if (!reading)
            return false;
        rows = *reading;
        return true;
    }
};

TEST(NetworkUsageTest, SumsTunnelsAcrossReadingsAndFailures) {
    // Shared so the copy of the lambda held inside NetworkUsage reads the same script the test
    // filled.
    auto table = std::make_shared<ScriptedTable>();
    const InterfaceRow loopback{1, "Software Loopback Interface 1", 500, 500};
    const InterfaceRow npcap{9, "WireGuard Tunnel-Npcap Packet Driver", 4000, 4000};
    table->readings = {
        std::vector<InterfaceRow>{loopback},
        std::vector<InterfaceRow>{loopback,
                                  {12, "WireGuard Tunnel", 0xFFFFFF00u, 10},
                                  npcap,
                                  {14, "WireGuard Tunnel #2", 1000, 2000}},
        std::nullopt,
        std::vector<InterfaceRow>{
            {12, "WireGuard Tunnel", 0x100, 20}, npcap, {14, "WireGuard Tunnel #2", 1500, 2500}},
        std::vector<InterfaceRow>{{12, "WireGuard Tunnel", 0x50, 30}},
    };
    NetworkUsage usage([table](std::vector<InterfaceRow>& rows) { return (*table)(rows); },
                       nullptr);
    uint64_t received = 77, sent = 88;

    usage.Get(&received, &sent);
    // The first reading has only loopback, so the totals are zeroed with nothing added, replacing
    // 77 and 88.
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(sent, 0u);

    usage.Get(&received, &sent);
    // Interface 9 names the tunnel but also Npcap, so only 12 and 14 count.
    EXPECT_EQ(received, 0xFFFFFF00ull + 1000);
    EXPECT_EQ(sent, 10u + 2000);

    received = 77, sent = 88;
    usage.Get(&received, &sent);  // the table cannot be read: outputs and histories untouched
    EXPECT_EQ(received, 77u);
    EXPECT_EQ(sent, 88u);

    usage.Get(&received, &sent);
    // Interface 12 went from 0xFFFFFF00 to raw 0x100, which widens to 0x100000100; interface 14
    // grew, so its raw 1500 stands.
    EXPECT_EQ(received, 0x100000100ull + 1500);
    EXPECT_EQ(sent, 20u + 2500);

    usage.ResetHistory();  // after a reset the raw counter counts again
    usage.Get(&received, &sent);
    // Without the reset, raw 0x50 below the stored 0x100000100 would widen to 0x200000050;
    // interface 14 is absent and adds nothing.
    EXPECT_EQ(received, 0x50u);
    EXPECT_EQ(sent, 30u);
}

TEST(NetworkUsageTest, ConsoleLinesAndChannelAnswers) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    NetworkUsage usage(
        [](std::vector<InterfaceRow>& rows) {
            // 0xC0000000 and 0x40000000 are 3 and 1 times 2^30, so the row prints 3.00 and 1.00.
            rows = {{12, "WireGuard Tunnel", 0xC0000000u, 0x40000000u}};
            return true;
        },
        out);
    const auto get = [&](uint64_t* r, uint64_t* s) { usage.Get(r, s); };
    bool reset = false;
    const auto resetHistory = [&] { reset = true; };

    devicetest::RecordingResult result;
    HandleNetworkUsageCall("getNetworkUsage", result, get, resetHistory, out);
    HandleNetworkUsageCall("resetNetworkHistory", result, get, resetHistory, out);
    // An unknown name is answered not-implemented without calling either operation.
    HandleNetworkUsageCall("getUsage", result, get, resetHistory, out);
    EXPECT_EQ(result.answers, (std::vector<std::string>{"success [3221225472L, 1073741824L]",
                                                        "success null", "not-implemented"}));
    EXPECT_TRUE(reset);
    // The Sending line continues the "Total Sent" line because Get writes no newline after it.
    EXPECT_EQ(devicetest::ReadAll(out),
              "12    \tWireGuard Tunnel    \t3.00    \t1.00    \n"
              "Total Received: 3.00 GB\n"
              "Total Sent:     1.00 GB"
              "[C++ Debug] Sending: 3221225472 (0xc0000000), 1073741824 (0x40000000)\n");
    std::fclose(out);
}

// Callers on several threads: each reading moves the counter by just under 2^32, so every
// reading wraps, and the widened total is right only if a reading and its widening are not
// interleaved with another caller's.
TEST(NetworkUsageTest, ConcurrentCallersGetExactWidenedTotals) {
    // 2^32 - 16: each step lowers the low 32 bits by 16 modulo 2^32, so every raw reading sits
    // just below the stored value and must be widened.
    constexpr uint64_t kStep = 0xFFFFFFF0ull;
    std::atomic<uint64_t> counter{0};
    NetworkUsage usage(
        [&](std::vector<InterfaceRow>& rows) {
            const uint64_t now = counter.fetch_add(kStep) + kStep;
            std::this_thread::yield();  // a table read takes a while
            rows = {{3, "WireGuard Tunnel", static_cast<uint32_t>(now), 0}};
            return true;
        },
        nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                uint64_t received = 0, sent = 0;
                usage.Get(&received, &sent);
                // When readings are widened in the order they were taken, every total is a
                // non-zero multiple of kStep.
                if (received % kStep != 0 || received == 0)
                    ++wrong;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
    uint64_t received = 0, sent = 0;
    // After 4 times 300 readings this one more must match the counter exactly, 1201 times kStep.
    usage.Get(&received, &sent);
    EXPECT_EQ(received, counter.load());
}

TEST(NetworkUsageTest, UnreadableTableAnswersZeros) {
    NetworkUsage usage([](std::vector<InterfaceRow>&) { return false; }, nullptr);
    devicetest::RecordingResult result;
    HandleNetworkUsageCall(
        "getNetworkUsage", result, [&](uint64_t* r, uint64_t* s) { usage.Get(r, s); }, [] {},
        nullptr);
    // Get leaves the handler's zero-initialized outputs alone, so the answer is [0, 0].
    EXPECT_EQ(result.answers, (std::vector<std::string>{"success [0L, 0L]"}));
}

}  // namespace
}  // namespace corvel
