/*
 * Drives WintunAdapter against a fake Wintun module registered in simulated dynamic libraries. The
 * tests check loading, the export table, adapter and session setup and teardown, receive
 * filtering, send limits and concurrent use. The fixture points the shared `fake` at its own
 * FakeWintun. It records each delivered packet under that fake's mutex and notifies its condition
 * variable, so tests wait on the receive thread instead of sleeping. Tests push packets into the
 * fake's ring and read its counters under the same mutex.
 */
#include "service/ssh/wintun_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/logging/log_recorder.h"
#include "service/ssh/fake_wintun.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/sim/sim_dynamic_library.h"

namespace tarvo::tunnel {
namespace {

using namespace fake_wintun;

using namespace std::chrono_literals;
using platform::WaitResult;
using platform::sim::SimDynamicLibraries;
using Packet = std::vector<uint8_t>;

// Bytes follow i*7+1 wrapped to 8 bits. The first byte holds the version and header length, and
// 0x45 means IPv4 with a 20-byte header. A zero size gives an empty packet.
Packet ipv4(size_t size, uint8_t firstByte = 0x45) {
    Packet packet(size);
    for (size_t i = 0; i < size; ++i) {
        packet[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    if (size > 0) {
        packet[0] = firstByte;
    }
    return packet;
}

class WintunAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Points the shared `fake` at this test's instance; TearDown clears it only after the
        // adapter is gone.
        fake = &fake_;
        libraries_.add(u"wintun.dll", wintunModule());
    }
    void TearDown() override {
        // The adapter is destroyed first, because its destructor closes the session and adapter
        // through the fake, which must still be set.
        adapter_.reset();
        fake = nullptr;
    }

    WintunAdapter& adapter() { return *adapter_; }

    // Opens with the names the checks expect. The callback copies the bytes because they are valid
    // only during the call.
    bool open() {
        return adapter_->open(u"corvel_client", u"Corvel", [this](const uint8_t* p, size_t n) {
            std::lock_guard lock(fake_.mutex);
            received_.emplace_back(p, p + n);
            fake_.changed.notify_all();
        });
    }

    std::vector<Packet> received() {
        std::lock_guard lock(fake_.mutex);
        return received_;
    }

    template <typename Predicate>
    bool waitUntil(Predicate done) {
        return fake_.waitUntil(done);
    }

    // The receive loop has emptied the ring and is waiting on the event again.
    bool idle() {
        // The wait count is taken first, so that only a wait begun after this call counts.
        // Together with an empty ring and no packet handed out, it shows the loop went round again
        // with nothing left.
        std::unique_lock lock(fake_.mutex);
        const size_t waits = fake_.waitTimeouts.size();
        return fake_.changed.wait_for(lock, 5s, [&] {
            return fake_.ring.empty() && fake_.handedOut.empty() &&
                   fake_.waitTimeouts.size() > waits;
        });
    }

    FakeWintun fake_;
    LogRecorder log_;
    SimDynamicLibraries libraries_;
    // Declared after log_ and libraries_, so both exist when the adapter is built.
    std::unique_ptr<WintunAdapter> adapter_ =
        std::make_unique<WintunAdapter>(log_.logger(), libraries_);
    std::vector<Packet> received_;  // under fake_.mutex
};

TEST_F(WintunAdapterTest, LoadsWintunByNameFromTheProgramAndSystemDirectoriesOnly) {
    ASSERT_TRUE(adapter().load(u""));
    // The second load returns at once, so only one library load is recorded.
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_EQ(libraries_.loads().size(), 1u);
    EXPECT_EQ(libraries_.loads()[0].name, u"wintun.dll");
    EXPECT_EQ(libraries_.loads()[0].flags,
              platform::kLoadLibrarySearchApplicationDir | platform::kLoadLibrarySearchSystem32);
    EXPECT_EQ(libraries_.loadedModules(), 1);
    EXPECT_TRUE(log_.lines().empty());

    // A second adapter given a full path loads that path as it stands.
    WintunAdapter other(log_.logger(), libraries_);
    libraries_.add(u"C:\\corvel\\wintun.dll", wintunModule());
    EXPECT_TRUE(other.load(u"C:\\corvel\\wintun.dll"));
    EXPECT_EQ(libraries_.loads().back().name, u"C:\\corvel\\wintun.dll");
}

TEST_F(WintunAdapterTest, ALibraryThatCannotBeLoadedIsLoggedWithItsCode) {
    EXPECT_FALSE(adapter().load(u"elsewhere\\wintun.dll"));
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"wintun: LoadLibraryEx failed err=126"});
    // A failed load leaves nothing for open to use.
    EXPECT_FALSE(open());
    EXPECT_TRUE(log_.logged("wintun: Open before Load"));
    // Without a logger the same failures are silent and harmless.
    WintunAdapter quiet({}, libraries_);
    EXPECT_FALSE(quiet.load(u"elsewhere\\wintun.dll"));
    EXPECT_FALSE(quiet.open(u"corvel_client", u"Corvel", {}));
}

TEST_F(WintunAdapterTest, TheFirstMissingExportInTableOrderIsNamedAndTheLibraryFreed) {
    // Each position in the export table becomes the first missing one in turn.
    for (size_t first = 0; first < std::size(kExportNames); ++first) {
        // This export and every later one are missing: only the first is reported.
        SimDynamicLibraries::Module module = wintunModule();
        for (size_t i = first; i < std::size(kExportNames); ++i) {
            module.exports.erase(kExportNames[i]);
        }
        // A distinct name per round (partiala.dll, partialb.dll, and so on), so each round
        // registers its own module.
        const std::u16string name =
            u"partial" + std::u16string(1, static_cast<char16_t>(u'a' + first)) + u".dll";
        libraries_.add(name, module);
        LogRecorder log;
        WintunAdapter partial(log.logger(), libraries_);
        EXPECT_FALSE(partial.load(name));
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("wintun: missing export ") +
                                                        kExportNames[first]});
        // Zero loaded modules shows that load freed the library it could not complete.
        EXPECT_EQ(libraries_.loadedModules(), 0) << kExportNames[first];
        EXPECT_FALSE(partial.open(u"corvel_client", u"Corvel", {}));
        EXPECT_TRUE(log.logged("wintun: Open before Load"));
    }
}

TEST_F(WintunAdapterTest, OpenCreatesTheAdapterAndSessionAndSaysSo) {
    ASSERT_TRUE(adapter().load(u""));
    uint64_t luid = 0;
    // No LUID exists before an adapter does.
    EXPECT_FALSE(adapter().luid(luid));
    ASSERT_TRUE(open());
    {
        std::lock_guard lock(fake_.mutex);
        EXPECT_EQ(fake_.name, u"corvel_client");
        EXPECT_EQ(fake_.tunnelType, u"Corvel");
        EXPECT_EQ(std::memcmp(&fake_.guid, &kWintunAdapterGuid, sizeof fake_.guid), 0);
        EXPECT_EQ(fake_.capacity, 0x400000u);
        EXPECT_EQ(fake_.sessionsOpen, 1);
    }
    ASSERT_TRUE(adapter().luid(luid));
    // 0x8000000123 is 549755814179 in decimal, which is the number the log line shows.
    EXPECT_EQ(luid, 0x8000000123u);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{
                                "wintun: adapter up driverVersion=0xe0000 luid=549755814179"});

    // The driver version in lower-case hexadecimal without leading zeros.
    const std::pair<uint32_t, std::string> versions[] = {
        {0, "0"}, {0x9, "9"}, {0xABCDEF01, "abcdef01"}};
    for (const auto& [version, text] : versions) {
        // Each round closes and reopens with a new driver version, which open reads and logs
        // again.
        adapter().close();
        EXPECT_FALSE(adapter().luid(luid));
        log_.clear();
        {
            std::lock_guard lock(fake_.mutex);
            fake_.driverVersion = version;
            fake_.luid = 7;
        }
        ASSERT_TRUE(open());
        EXPECT_EQ(log_.lines(), std::vector<std::string>{"wintun: adapter up driverVersion=0x" +
                                                         text + " luid=7"});
    }
}

TEST_F(WintunAdapterTest, OnlyIpv4PacketsOfAValidSizeReachTheCallbackAndAllAreReleased) {
    struct Case {
        const char* what;
        Packet packet;
        bool delivered;
    };
    // The version nibble and the size bounds are checked on their own. 0x4f has version 4 with an
    // unusual header length and still passes, and 65536 is one byte over the limit.
    const Case cases[] = {
        {"19 bytes", ipv4(19), false},
        {"IPv6", ipv4(40, 0x60), false},
        {"20 bytes", ipv4(20), true},
        {"version 5", ipv4(60, 0x54), false},
        {"version 4, odd header length", ipv4(60, 0x4f), true},
        {"65535 bytes", ipv4(65535), true},
        {"65536 bytes", ipv4(65536), false},
    };
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    std::vector<Packet> expected;
    for (const Case& c : cases) {
        fake_.push(c.packet);
        if (c.delivered) {
            expected.push_back(c.packet);
        }
    }
    // All seven packets are released, delivered or not. idle then confirms the loop is done with
    // them before the comparison.
    ASSERT_TRUE(waitUntil([&] { return fake_.released == static_cast<int>(std::size(cases)); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(received(), expected);
    // The single line is the adapter-up message.
    EXPECT_TRUE(log_.lines().size() == 1) << "packets are dropped without a word";
}

TEST_F(WintunAdapterTest, AnEmptyRingIsWaitedOnForAtMost200MsOnTheSessionsEvent) {
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    // At least two timed waits show the loop keeps waiting on an empty ring rather than returning.
    ASSERT_TRUE(waitUntil([&] { return fake_.waitTimeouts.size() >= 2; }));
    {
        std::lock_guard lock(fake_.mutex);
        for (size_t i = 0; i < fake_.waitTimeouts.size(); ++i) {
            EXPECT_EQ(fake_.waitTimeouts[i], 200u);
            EXPECT_EQ(fake_.waitHandles[i], &readWaitEvent);
        }
    }
    // A packet that arrives while the loop waits is taken.
    fake_.push(ipv4(28));
    // Woken by the push or by the 200 ms timeout, the loop takes the packet.
    ASSERT_TRUE(waitUntil([&] { return received_.size() == 1; }));
    EXPECT_EQ(received()[0], ipv4(28));
}

TEST_F(WintunAdapterTest, AReceiveErrorEndsTheThreadButLeavesTheAdapterOpen) {
    ASSERT_TRUE(adapter().load(u""));
    // Set before open with one packet queued. That packet is delivered and the receive that
    // follows fails.
    fake_.receiveError = 1117;
    fake_.push(ipv4(20));
    ASSERT_TRUE(open());
    ASSERT_TRUE(log_.waitLogged("wintun: ReceivePacket failed err=1117"));
    int calls = 0;
    {
        std::lock_guard lock(fake_.mutex);
        calls = fake_.receiveCalls;
        // No wait was made, because the loop returned on the error instead.
        EXPECT_TRUE(fake_.waitTimeouts.empty());
    }
    EXPECT_EQ(received().size(), 1u);
    uint64_t luid = 0;
    EXPECT_TRUE(adapter().luid(luid));
    const Packet packet = ipv4(40);
    // Sending still works because the session stays open.
    EXPECT_TRUE(adapter().send(packet.data(), packet.size()));
    // Nothing reads the ring any more.
    fake_.push(ipv4(20));
    // Refused because the session still exists, even though its thread has ended.
    EXPECT_FALSE(adapter().open(u"corvel_client", u"Corvel", {}));
    EXPECT_TRUE(log_.logged("wintun: already open"));
    {
        std::lock_guard lock(fake_.mutex);
        // The receive count did not move after the push, so no thread is reading the ring.
        EXPECT_EQ(fake_.receiveCalls, calls);
    }
    // close joins the finished thread and still ends the session and closes the adapter.
    adapter().close();
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.sessionsOpen, 0);
    EXPECT_EQ(fake_.adaptersOpen, 0);
}

TEST_F(WintunAdapterTest, SendHandsPacketsOfOneTo65535BytesToTheDriver) {
    struct Case {
        const char* what;
        size_t size;
        bool attempted;
    };
    // Sizes 0 and 65536 are refused before any allocation; 1 and 65535 are both allocated and
    // copied.
    const Case cases[] = {
        {"0 bytes", 0, false},
        {"1 byte", 1, true},
        {"65535 bytes", 65535, true},
        {"65536 bytes", 65536, false},
    };
    // One 65536-byte source, so that the prefix for every size can be sent from it.
    const Packet big = ipv4(65536);
    // With no session, send fails both before and after load.
    EXPECT_FALSE(adapter().send(big.data(), 20)) << "before load";
    ASSERT_TRUE(adapter().load(u""));
    EXPECT_FALSE(adapter().send(big.data(), 20)) << "before open";
    ASSERT_TRUE(open());
    EXPECT_FALSE(adapter().send(nullptr, 20));
    int allocations = 0;
    std::vector<Packet> sent;
    for (const Case& c : cases) {
        EXPECT_EQ(adapter().send(big.data(), c.size), c.attempted) << c.what;
        if (c.attempted) {
            ++allocations;
            // What the fake receives must equal the first `size` bytes of the source.
            sent.emplace_back(big.begin(), big.begin() + static_cast<ptrdiff_t>(c.size));
        }
        std::lock_guard lock(fake_.mutex);
        EXPECT_EQ(fake_.allocations, allocations) << c.what;
    }
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.sent, sent);
}

TEST_F(WintunAdapterTest, APacketWithoutRoomInTheSendRingIsDropped) {
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    // With the ring full, allocation returns nothing and send reports false.
    fake_.sendRingFull = true;
    const Packet packet = ipv4(100);
    EXPECT_FALSE(adapter().send(packet.data(), packet.size()));
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.allocations, 1);
    EXPECT_TRUE(fake_.sent.empty());
    // The only line is adapter-up, so a dropped packet is not logged.
    EXPECT_EQ(log_.lines().size(), 1u) << "no word about it";
}

TEST_F(WintunAdapterTest, CloseIsHarmlessTwiceOrBeforeOpenAndOpenWorksAgainAfterIt) {
    adapter().close();  // before load
    ASSERT_TRUE(adapter().load(u""));
    adapter().close();  // before open
    ASSERT_TRUE(open());
    adapter().close();
    adapter().close();
    {
        std::lock_guard lock(fake_.mutex);
        EXPECT_EQ(fake_.sessionsOpen, 0);
        EXPECT_EQ(fake_.adaptersOpen, 0);
        EXPECT_EQ(fake_.createCalls, 1);
    }
    EXPECT_EQ(libraries_.loadedModules(), 1) << "the library stays loaded";
    EXPECT_FALSE(adapter().send(ipv4(20).data(), 20));

    // Reopening after close works because open clears the stop flag; the library is not loaded a
    // second time.
    ASSERT_TRUE(open());
    fake_.push(ipv4(20));
    ASSERT_TRUE(waitUntil([&] { return received_.size() == 1; }));
    EXPECT_EQ(libraries_.loads().size(), 1u);
    // Both opens logged the same line.
    EXPECT_EQ(log_.count("wintun: adapter up driverVersion=0xe0000 luid=549755814179"), 2);
}

TEST_F(WintunAdapterTest, OpenWhileOpenKeepsTheRunningSession) {
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    bool otherCalled = false;
    // The refused open must not replace the running callback or create a second adapter.
    EXPECT_FALSE(
        adapter().open(u"other", u"Other", [&](const uint8_t*, size_t) { otherCalled = true; }));
    EXPECT_TRUE(log_.logged("wintun: already open"));
    fake_.push(ipv4(20));
    ASSERT_TRUE(waitUntil([&] { return received_.size() == 1; }));
    EXPECT_FALSE(otherCalled);
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.createCalls, 1);
    EXPECT_EQ(fake_.sessionsOpen, 1);
    EXPECT_EQ(fake_.name, u"corvel_client");
}

TEST_F(WintunAdapterTest, AFailedCreateOrSessionStartLeavesNoAdapter) {
    ASSERT_TRUE(adapter().load(u""));
    fake_.createError = 5;
    // A failed create logs its code and leaves nothing open.
    EXPECT_FALSE(open());
    EXPECT_TRUE(log_.logged("wintun: CreateAdapter failed err=5"));
    fake_.createError = 0;
    fake_.startError = 1450;
    // A failed session start also closes the adapter that open had just created.
    EXPECT_FALSE(open());
    EXPECT_TRUE(log_.logged("wintun: StartSession failed err=1450"));
    uint64_t luid = 0;
    EXPECT_FALSE(adapter().luid(luid));
    {
        std::lock_guard lock(fake_.mutex);
        EXPECT_EQ(fake_.adaptersOpen, 0);
        EXPECT_EQ(fake_.sessionsOpen, 0);
    }
    // Only the two failure lines appear, because neither open reached adapter-up.
    EXPECT_EQ(log_.lines().size(), 2u);
    // The failed opens kept nothing: the next one works.
    fake_.startError = 0;
    ASSERT_TRUE(open());
    EXPECT_TRUE(adapter().luid(luid));
}

TEST_F(WintunAdapterTest, DestructionClosesAndFreesTheLibrary) {
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    // A packet is still pending when the adapter is destroyed. Destruction still stops the thread
    // and frees everything, the library included.
    fake_.push(ipv4(20));
    adapter_.reset();
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.sessionsOpen, 0);
    EXPECT_EQ(fake_.adaptersOpen, 0);
    EXPECT_EQ(libraries_.loadedModules(), 0);
}

TEST_F(WintunAdapterTest, SendRunsBesideTheReceiveLoop) {
    ASSERT_TRUE(adapter().load(u""));
    ASSERT_TRUE(open());
    // Sizes 20 to 119 are sent and 20 to 69 are pushed, all within both filters, so every packet
    // counts.
    constexpr int kPackets = 2000;
    std::thread sender([&] {
        for (int i = 0; i < kPackets; ++i) {
            const Packet packet = ipv4(20 + static_cast<size_t>(i % 100));
            EXPECT_TRUE(adapter().send(packet.data(), packet.size()));
        }
    });
    for (int i = 0; i < kPackets; ++i) {
        fake_.push(ipv4(20 + static_cast<size_t>(i % 50)));
    }
    sender.join();
    // All pushed packets must arrive before close, because close stops the reader.
    ASSERT_TRUE(waitUntil([&] { return received_.size() == kPackets; }));
    adapter().close();
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.sent.size(), static_cast<size_t>(kPackets));
    // Each received packet was released exactly once.
    EXPECT_EQ(fake_.released, kPackets);
}

}  // namespace
}  // namespace tarvo::tunnel
