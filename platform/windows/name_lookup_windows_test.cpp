// The overlapped lookup against a resolver the test answers by hand: late, never, from inside the
// cancel (as Windows does), or not at all on cancel (as Wine's stub does). The system's own
// lookup is exercised through the sockets port in sockets_test.cpp.
#include "name_lookup_windows.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarvo::platform::win {
namespace {

using Routine = void(CALLBACK*)(DWORD, DWORD, LPWSAOVERLAPPED);

const HANDLE kFakeHandle = reinterpret_cast<HANDLE>(0x5eed);

enum class Cancel {
    completes,    // the routine runs inside the cancel with WSA_E_CANCELLED (Windows)
    stub,         // nothing happens (Wine)
    lostTheRace,  // the answer arrives inside the cancel, which then finds nothing to cancel
};

// One address of an answer list.
struct Node {
    ADDRINFOEXW info{};
    sockaddr_storage storage{};
};

struct FakeResolver {
    // Set by the test before the lookup.
    int returns = WSA_IO_PENDING;  // what GetAddrInfoExW returns
    bool givesHandle = true;
    bool answersInsideTheCall = false;
    Cancel cancel = Cancel::completes;

    std::mutex mutex;
    std::condition_variable changed;
    int lookups = 0;
    int cancels = 0;
    int freedLists = 0;
    bool answered = false;
    HANDLE cancelledHandle = nullptr;
    LPOVERLAPPED overlapped = nullptr;
    Routine routine = nullptr;
    PADDRINFOEXW* result = nullptr;

    void waitForLookup() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return lookups > 0; });
    }
    // Answers once, as the system: the list, then the routine.
    void answer(DWORD code, PADDRINFOEXW list) {
        {
            std::lock_guard lock(mutex);
            if (answered) {
                return;
            }
            answered = true;
            *result = list;
        }
        routine(code, 0, overlapped);
    }
};

FakeResolver* fake = nullptr;

PADDRINFOEXW makeList(std::initializer_list<const char*> addresses, uint16_t port,
                      uint32_t scopeId) {
    PADDRINFOEXW head = nullptr;
    PADDRINFOEXW* tail = &head;
    for (const char* text : addresses) {
        auto* node = new Node;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&node->storage);
        auto* in4 = reinterpret_cast<sockaddr_in*>(&node->storage);
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            in6->sin6_scope_id = scopeId;
            node->info.ai_addrlen = sizeof(sockaddr_in6);
        } else {
            EXPECT_EQ(inet_pton(AF_INET, text, &in4->sin_addr), 1) << text;
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            node->info.ai_addrlen = sizeof(sockaddr_in);
        }
        node->info.ai_family = node->storage.ss_family;
        node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->storage);
        *tail = &node->info;
        tail = reinterpret_cast<PADDRINFOEXW*>(&node->info.ai_next);
    }
    return head;
}

INT WSAAPI fakeGetAddrInfoEx(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*,
                             PADDRINFOEXW* result, PTIMEVAL, LPOVERLAPPED overlapped,
                             LPLOOKUPSERVICE_COMPLETION_ROUTINE routine, LPHANDLE handle) {
    {
        std::lock_guard lock(fake->mutex);
        ++fake->lookups;
        fake->result = result;
        fake->overlapped = overlapped;
        fake->routine = reinterpret_cast<Routine>(routine);
        if (fake->givesHandle) {
            *handle = kFakeHandle;
        }
        if (fake->returns == 0) {
            *result = makeList({"192.0.2.9"}, 22, 0);
        }
        fake->changed.notify_all();
    }
    if (fake->answersInsideTheCall) {
        fake->answer(0, makeList({"192.0.2.8"}, 22, 0));
    }
    return fake->returns;
}

void WSAAPI fakeFreeAddrInfoEx(PADDRINFOEXW list) {
    while (list != nullptr) {
        auto* node = reinterpret_cast<Node*>(list);
        list = reinterpret_cast<PADDRINFOEXW>(list->ai_next);
        delete node;
    }
    std::lock_guard lock(fake->mutex);
    ++fake->freedLists;
}

INT WSAAPI fakeCancel(LPHANDLE handle) {
    {
        std::lock_guard lock(fake->mutex);
        ++fake->cancels;
        fake->cancelledHandle = *handle;
    }
    switch (fake->cancel) {
        case Cancel::completes:
            fake->answer(WSA_E_CANCELLED, nullptr);
            return 0;
        case Cancel::lostTheRace:
            fake->answer(0, makeList({"192.0.2.7"}, 22, 0));
            return WSA_INVALID_HANDLE;
        case Cancel::stub:
            break;
    }
    return WSA_INVALID_HANDLE;
}

class OverlappedLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &resolver;
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        WSACleanup();
        fake = nullptr;
    }

    LookupEnd lookup(const std::string& host, int timeoutMs = 60000) {
        return resolveTcpOverlapped(calls, host, 22, stop, timeoutMs, out, code);
    }
    int freedLists() {
        std::lock_guard lock(resolver.mutex);
        return resolver.freedLists;
    }

    FakeResolver resolver;
    NameLookupCalls calls{&fakeGetAddrInfoEx, &fakeFreeAddrInfoEx, &fakeCancel};
    std::atomic<bool> stop{false};
    std::vector<SocketAddress> out{SocketAddress{}};
    int32_t code = -1;
};

TEST_F(OverlappedLookupTest, AnAnswerInTimeIsPassedOnInOrderAndFreed) {
    std::thread answerer([&] {
        resolver.waitForLookup();
        resolver.answer(0, makeList({"2001:db8::1", "192.0.2.1"}, 2222, 5));
    });
    EXPECT_EQ(resolveTcpOverlapped(calls, "server.test", 2222, stop, 60000, out, code),
              LookupEnd::resolved);
    answerer.join();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].family, AddressFamily::ipv6);
    EXPECT_EQ(out[0].address[0], 0x20);
    EXPECT_EQ(out[0].address[15], 1);
    EXPECT_EQ(out[0].port, 2222);
    EXPECT_EQ(out[0].scopeId, 5u);
    EXPECT_EQ(out[1].family, AddressFamily::ipv4);
    EXPECT_EQ(out[1].address[0], 192);
    EXPECT_EQ(out[1].address[3], 1);
    EXPECT_EQ(out[1].port, 2222);
    EXPECT_EQ(freedLists(), 1);
    EXPECT_EQ(resolver.cancels, 0);
}

TEST_F(OverlappedLookupTest, TheResolversFailureIsPassedOn) {
    std::thread answerer([&] {
        resolver.waitForLookup();
        resolver.answer(WSAHOST_NOT_FOUND, nullptr);
    });
    EXPECT_EQ(lookup("missing.test"), LookupEnd::failed);
    answerer.join();
    EXPECT_EQ(code, WSAHOST_NOT_FOUND);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(resolver.cancels, 0);
}

// Wine answers on its thread pool, at times before GetAddrInfoExW has returned; Windows may
// answer at once without the routine.
TEST_F(OverlappedLookupTest, AnAnswerBeforeTheCallReturnsCounts) {
    for (const bool atOnce : {false, true}) {
        resolver.answered = false;
        resolver.answersInsideTheCall = !atOnce;
        resolver.returns = atOnce ? 0 : WSA_IO_PENDING;
        EXPECT_EQ(lookup("server.test"), LookupEnd::resolved) << atOnce;
        ASSERT_EQ(out.size(), 1u) << atOnce;
        EXPECT_EQ(out[0].address[3], atOnce ? 9 : 8) << atOnce;
    }
    EXPECT_EQ(freedLists(), 2);
}

TEST_F(OverlappedLookupTest, StopAndTheTimeLimitGiveUpAndTheLateAnswerIsFreed) {
    struct Case {
        const char* name;
        bool stops;  // otherwise the time limit ends it
        Cancel cancel;
        bool givesHandle;
        int cancels;
        bool answeredLate;  // the test answers after the lookup has given up
    };
    const Case cases[] = {
        {"stopped, cancelled", true, Cancel::completes, true, 1, false},
        {"stopped, answer inside the cancel", true, Cancel::lostTheRace, true, 1, false},
        {"stopped, stub cancel", true, Cancel::stub, true, 1, true},
        {"stopped, no cancel handle", true, Cancel::stub, false, 0, true},
        {"time limit, cancelled", false, Cancel::completes, true, 1, false},
        {"time limit, stub cancel", false, Cancel::stub, true, 1, true},
    };
    for (const Case& c : cases) {
        FakeResolver r;
        fake = &r;
        r.cancel = c.cancel;
        r.givesHandle = c.givesHandle;
        std::atomic<bool> stopFlag{false};
        std::thread stopper([&] {
            r.waitForLookup();
            stopFlag = c.stops;
        });
        std::vector<SocketAddress> addresses(1);
        int32_t result = -1;
        const LookupEnd end = resolveTcpOverlapped(calls, "slow.test", 22, stopFlag,
                                                   c.stops ? 60000 : 200, addresses, result);
        stopper.join();
        EXPECT_EQ(end, c.stops ? LookupEnd::stopped : LookupEnd::timedOut) << c.name;
        EXPECT_TRUE(addresses.empty()) << c.name;
        EXPECT_EQ(r.cancels, c.cancels) << c.name;
        if (c.cancels > 0) {
            EXPECT_EQ(r.cancelledHandle, kFakeHandle) << c.name;
        }
        EXPECT_EQ(r.freedLists, c.cancel == Cancel::lostTheRace ? 1 : 0) << c.name;
        // The system still holds the lookup: its answer must land in live memory and be freed.
        if (c.answeredLate) {
            EXPECT_FALSE(r.answered) << c.name;
            r.answer(0, makeList({"192.0.2.3"}, 22, 0));
            EXPECT_EQ(r.freedLists, 1) << c.name;
        }
        EXPECT_TRUE(r.answered) << c.name;
    }
}

TEST_F(OverlappedLookupTest, WithoutTheOverlappedFormGetaddrinfoOnAThreadAnswers) {
    struct Case {
        const char* name;
        bool hasCancel;
        int returns;
        int lookups;
    };
    const Case cases[] = {
        {"no GetAddrInfoExCancel", false, WSA_IO_PENDING, 0},
        {"overlapped form refused", true, WSAEINVAL, 1},
    };
    for (const Case& c : cases) {
        FakeResolver r;
        fake = &r;
        r.returns = c.returns;
        NameLookupCalls table = calls;
        if (!c.hasCancel) {
            table.cancel = nullptr;
        }
        std::vector<SocketAddress> addresses;
        int32_t result = -1;
        EXPECT_EQ(resolveTcpOverlapped(table, "127.0.0.1", 22, stop, 60000, addresses, result),
                  LookupEnd::resolved)
            << c.name;
        EXPECT_EQ(r.lookups, c.lookups) << c.name;
        ASSERT_EQ(addresses.size(), 1u) << c.name;
        EXPECT_EQ(addresses[0].address[0], 127) << c.name;
        EXPECT_EQ(addresses[0].port, 22) << c.name;
    }
}

TEST_F(OverlappedLookupTest, AStopSetBeforeTheCallStartsNoLookup) {
    stop = true;
    EXPECT_EQ(lookup("server.test"), LookupEnd::stopped);
    EXPECT_EQ(resolver.lookups, 0);
    EXPECT_TRUE(out.empty());
}

TEST(SystemNameLookupCalls, AreAllThere) {
    const NameLookupCalls calls = systemNameLookupCalls();
    EXPECT_NE(calls.getAddrInfoEx, nullptr);
    EXPECT_NE(calls.freeAddrInfoEx, nullptr);
    EXPECT_NE(calls.cancel, nullptr);
}

}  // namespace
}  // namespace tarvo::platform::win
