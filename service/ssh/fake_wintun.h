/*
 * Provides free functions with the Wintun export signatures, all working on one global FakeWintun.
 * wintunModule packs them under their export names into a simulated library. A test must set fake
 * before any export runs. Packets the test pushes are handed out by receivePacket and must come
 * back through releaseReceivePacket. Packets the code sends must first be allocated. One mutex
 * guards all state, and one condition variable wakes both waitUntil and the read-wait simulation.
 */
#pragma once

// A Wintun library in memory for unit tests of the adapter binding and of the SSH engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "service/ssh/wintun_adapter.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/sim/sim_dynamic_library.h"

namespace tarvo::tunnel::fake_wintun {

using namespace std::chrono_literals;
using platform::WaitResult;
using platform::sim::SimDynamicLibraries;
using Packet = std::vector<uint8_t>;

// This is the last error allocateSendPacket reports while sendRingFull is set.
inline constexpr uint32_t kErrorBufferOverflow = 111;

// The order must match the functions array in wintunModule, which pairs names with functions by
// index.
inline const char* const kExportNames[] = {
    "WintunCreateAdapter",           "WintunCloseAdapter",  "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion", "WintunStartSession",  "WintunEndSession",
    "WintunGetReadWaitEvent",        "WintunReceivePacket", "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket",      "WintunSendPacket"};

// A Wintun library in memory: a receive ring the test fills, a send side that keeps what is
// sent, scripted failures, and a record of every call that matters.
struct FakeWintun {
    std::mutex mutex;
    // It is notified on push, receive, release and wait, so waitUntil and waitOnEvent re-check
    // their predicates.
    std::condition_variable changed;

    // Scripted behaviour.
    uint32_t createError = 0;
    // When nonzero, startSession sets it as the last error and returns null. The capacity is still
    // recorded.
    uint32_t startError = 0;
    uint32_t receiveError = 0;  // answered instead of "no more items" once the ring is empty
    // While true, every allocateSendPacket fails. The attempt is still counted.
    bool sendRingFull = false;
    // getAdapterLuid and getRunningDriverVersion return these values unchanged.
    uint64_t luid = 0x8000000123;
    uint32_t driverVersion = 0x000e0000;

    // State and record.
    std::deque<Packet> ring;
    std::list<Packet> handedOut;  // received, not yet released
    // Counts successful releases, so a test can wait until the code has returned each packet it
    // took.
    int released = 0;
    int receiveCalls = 0;
    // These go up on a successful create or start and down on close or end, so a balanced run ends
    // at zero.
    int adaptersOpen = 0;
    int sessionsOpen = 0;
    int createCalls = 0;
    int allocations = 0;
    std::vector<Packet> sent;
    // Each packet is its own list node, so erasing the one that matches a pointer leaves the rest
    // in place.
    std::list<Packet> allocated;  // allocated, not yet sent
    // Every wait's timeout and handle are kept in call order.
    std::vector<uint32_t> waitTimeouts;
    std::vector<void*> waitHandles;
    // These hold the arguments of the latest createAdapter and startSession calls.
    std::u16string name;
    std::u16string tunnelType;
    wintun::Guid guid{};
    uint32_t capacity = 0;

    // Notifies waiters, so a waitOnEvent blocked on an empty ring returns signalled.
    void push(Packet packet) {
        std::lock_guard lock(mutex);
        ring.push_back(std::move(packet));
        changed.notify_all();
    }

    // Bounded wait for a condition the receive thread brings about.
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock lock(mutex);
        // Returns false if the predicate still fails after five seconds, so a stuck receive thread
        // fails the test instead of hanging it.
        return changed.wait_for(lock, 5s, [&] { return done(); });
    }
};

// Every fake function dereferences this without a check, so a test must point it at a live
// FakeWintun first.
inline FakeWintun* fake = nullptr;
// Its value is never read. getReadWaitEvent hands out its address as the event handle.
inline int readWaitEvent;  // its address is the handle the fake hands out
// These fixed non-null values are only compared, which lets each fake function check that the code
// passes back the handle it got.
inline wintun::AdapterObject* const kAdapter = reinterpret_cast<wintun::AdapterObject*>(0x1000);
inline wintun::SessionObject* const kSession = reinterpret_cast<wintun::SessionObject*>(0x2000);

// The name, type and GUID are recorded before the scripted failure, so tests can check the
// arguments either way. guid is read without a null check.
inline wintun::AdapterHandle createAdapter(const char16_t* name, const char16_t* type,
                                           const wintun::Guid* guid) {
    std::lock_guard lock(fake->mutex);
    ++fake->createCalls;
    fake->name = name;
    fake->tunnelType = type;
    fake->guid = *guid;
    if (fake->createError != 0) {
        // Sets the simulated last error, which the adapter code reads as it would a failed real
        // call.
        SimDynamicLibraries::setLastError(fake->createError);
        return nullptr;
    }
    ++fake->adaptersOpen;
    return kAdapter;
}

inline void closeAdapter(wintun::AdapterHandle adapter) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(adapter, kAdapter);
    --fake->adaptersOpen;
}

inline void getAdapterLuid(wintun::AdapterHandle adapter, uint64_t* luid) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(adapter, kAdapter);
    *luid = fake->luid;
}

inline uint32_t getRunningDriverVersion() {
    std::lock_guard lock(fake->mutex);
    return fake->driverVersion;
}

inline wintun::SessionHandle startSession(wintun::AdapterHandle adapter, uint32_t capacity) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(adapter, kAdapter);
    fake->capacity = capacity;
    if (fake->startError != 0) {
        SimDynamicLibraries::setLastError(fake->startError);
        return nullptr;
    }
    ++fake->sessionsOpen;
    return kSession;
}

inline void endSession(wintun::SessionHandle session) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(session, kSession);
    --fake->sessionsOpen;
}

// Takes no lock because it touches no shared state.
inline void* getReadWaitEvent(wintun::SessionHandle session) {
    EXPECT_EQ(session, kSession);
    return &readWaitEvent;
}

// Counts and notifies on every call, even one that returns nothing, so a test can wait for the
// receive thread to poll. On an empty ring it sets receiveError if scripted, else the
// no-more-items code, and returns null.
inline uint8_t* receivePacket(wintun::SessionHandle session, uint32_t* size) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(session, kSession);
    ++fake->receiveCalls;
    fake->changed.notify_all();
    if (fake->ring.empty()) {
        SimDynamicLibraries::setLastError(fake->receiveError != 0 ? fake->receiveError
                                                                  : platform::kErrorNoMoreItems);
        return nullptr;
    }
    // The packet moves into handedOut, so the pointer returned to the caller stays valid until it
    // is released.
    fake->handedOut.push_back(std::move(fake->ring.front()));
    fake->ring.pop_front();
    *size = static_cast<uint32_t>(fake->handedOut.back().size());
    return fake->handedOut.back().data();
}

inline void releaseReceivePacket(wintun::SessionHandle session, const uint8_t* packet) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(session, kSession);
    auto found = std::find_if(fake->handedOut.begin(), fake->handedOut.end(),
                              [&](const Packet& p) { return p.data() == packet; });
    // On a pointer that was never handed out, ASSERT_NE fails the test and returns from this void
    // function. The counts stay unchanged.
    ASSERT_NE(found, fake->handedOut.end()) << "released a packet never handed out";
    fake->handedOut.erase(found);
    ++fake->released;
    fake->changed.notify_all();
}

// Returns a zero-filled buffer of the requested size, which stays in allocated until sendPacket
// finds it by pointer.
inline uint8_t* allocateSendPacket(wintun::SessionHandle session, uint32_t size) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(session, kSession);
    ++fake->allocations;
    if (fake->sendRingFull) {
        SimDynamicLibraries::setLastError(kErrorBufferOverflow);
        return nullptr;
    }
    fake->allocated.emplace_back(size, 0);
    return fake->allocated.back().data();
}

inline void sendPacket(wintun::SessionHandle session, const uint8_t* packet) {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(session, kSession);
    auto found = std::find_if(fake->allocated.begin(), fake->allocated.end(),
                              [&](const Packet& p) { return p.data() == packet; });
    ASSERT_NE(found, fake->allocated.end()) << "sent a packet never allocated";
    // The allocated buffer itself moves into sent, so the test reads exactly the bytes the code
    // wrote.
    fake->sent.push_back(std::move(*found));
    fake->allocated.erase(found);
}

// The read-wait event: signalled while the ring holds packets. The wait returns early after a
// few milliseconds, as a wait of at most the time asked may, so that close is quick.
inline WaitResult waitOnEvent(void* handle, uint32_t timeoutMs) {
    // Handle and timeout are recorded before waiting, so tests can check what the receive loop
    // asked for.
    std::unique_lock lock(fake->mutex);
    fake->waitHandles.push_back(handle);
    fake->waitTimeouts.push_back(timeoutMs);
    fake->changed.notify_all();
    // The wait is capped at 5 ms. Example: a 1000 ms request waits at most 5 ms, while a 2 ms
    // request waits 2 ms. It is signalled as soon as the ring is non-empty, including when it
    // already was.
    const bool ready =
        fake->changed.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, 5u)),
                               [] { return !fake->ring.empty(); });
    return ready ? WaitResult::signalled : WaitResult::timedOut;
}

inline SimDynamicLibraries::Module wintunModule() {
    SimDynamicLibraries::Module module;
    void* const functions[] = {reinterpret_cast<void*>(&createAdapter),
                               reinterpret_cast<void*>(&closeAdapter),
                               reinterpret_cast<void*>(&getAdapterLuid),
                               reinterpret_cast<void*>(&getRunningDriverVersion),
                               reinterpret_cast<void*>(&startSession),
                               reinterpret_cast<void*>(&endSession),
                               reinterpret_cast<void*>(&getReadWaitEvent),
                               reinterpret_cast<void*>(&receivePacket),
                               reinterpret_cast<void*>(&releaseReceivePacket),
                               reinterpret_cast<void*>(&allocateSendPacket),
                               reinterpret_cast<void*>(&sendPacket)};
    // Index i of kExportNames and of functions name the same export.
    for (size_t i = 0; i < std::size(kExportNames); ++i) {
        module.exports[kExportNames[i]] = functions[i];
    }
    // Event waits on the simulated library go to waitOnEvent instead of a real event.
    module.wait = waitOnEvent;
    return module;
}

}  // namespace tarvo::tunnel::fake_wintun
