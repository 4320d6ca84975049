// The named-pipe control channel for real (under Wine on the build machines).
#include "control_channel_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tarvo::platform {
namespace {

constexpr DWORD kNoResources = ERROR_NO_SYSTEM_RESOURCES;

std::string uniquePipe() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\tarvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter.fetch_add(1));
}

// A client connected to a fresh instance, and what the server wrote that it never read.
struct Connected {
    std::unique_ptr<ChannelEndpoint> endpoint;
    std::unique_ptr<ChannelInstance> instance;
    std::unique_ptr<ChannelClient> client;

    explicit Connected(size_t unreadBytes) {
        const std::string name = uniquePipe();
        endpoint = nativeChannelEndpoint(name);
        uint32_t error = 0;
        EXPECT_TRUE(endpoint->prepareSecurity(error)) << error;
        instance = endpoint->createInstance(error);
        EXPECT_TRUE(instance) << error;
        auto accepted = std::async(std::launch::async, [this] {
            uint32_t e = 0;
            return instance->connect(e);
        });
        std::string detail;
        client = connectChannel(name, error, detail);
        EXPECT_TRUE(client) << detail << " " << error;
        EXPECT_TRUE(accepted.get());
        const std::vector<uint8_t> bytes(unreadBytes, 0x5A);
        EXPECT_TRUE(instance->writeAll(bytes.data(), bytes.size(), error)) << error;
    }
};

// Runs f on another thread; if it has not returned within a generous bound, closes the client
// (which ends any wait for it) so the test can fail instead of hanging.
template <class F>
bool returnsWithoutTheClient(Connected& c, F f) {
    auto done = std::async(std::launch::async, f);
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    c.client.reset();
    done.get();
    return returned;
}

TEST(ChannelWindows, ClosingAnInstanceDoesNotWaitForAClientThatLeftDataUnread) {
    Connected c(100);
    EXPECT_TRUE(returnsWithoutTheClient(c, [&] { c.instance.reset(); }));
}

TEST(ChannelWindows, FlushWaitsForTheClientAndCancelEndsIt) {
    {
        Connected c(100);
        auto flushed = std::async(std::launch::async, [&] { return c.instance->flush(); });
        uint8_t got[100];
        uint32_t error = 0;
        ASSERT_TRUE(c.client->readExact(got, sizeof got, 5000, error)) << error;
        EXPECT_TRUE(flushed.get());
    }
    {
        Connected c(100);
        auto flushed = std::async(std::launch::async, [&] { return c.instance->flush(); });
        EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        c.instance->cancel();
        const bool ended = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        c.client.reset();  // lets a flush that ignored the cancel end, so the test can fail
        EXPECT_TRUE(ended);
        EXPECT_FALSE(flushed.get());
    }
}

TEST(ChannelWindows, StopReadingEndsAReadAndLetsWritesThrough) {
    Connected c(0);
    auto read = std::async(std::launch::async, [&] {
        uint8_t b = 0;
        return c.instance->readExact(&b, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.instance->stopReading();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    const uint8_t answer[3] = {7, 8, 9};
    uint32_t error = 0;
    ASSERT_TRUE(c.instance->writeAll(answer, sizeof answer, error)) << error;
    uint8_t got[3] = {};
    ASSERT_TRUE(c.client->readExact(got, sizeof got, 5000, error)) << error;
    EXPECT_EQ(got[2], 9);
}

std::atomic<int> g_eventCalls{0};
std::atomic<int> g_failingCall{0};

HANDLE failingCreateEvent() {
    if (g_eventCalls.fetch_add(1) + 1 == g_failingCall.load()) {
        SetLastError(kNoResources);
        return nullptr;
    }
    SetLastError(ERROR_ALREADY_EXISTS);  // a stale code the failure must not report
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(ChannelWindows, AnInstanceWithoutItsEventsIsNotCreated) {
    for (const int failing : {1, 2, 3, 4}) {
        SCOPED_TRACE(failing);
        const std::string name = uniquePipe();
        g_eventCalls.store(0);
        g_failingCall.store(failing);
        auto endpoint = pipeChannelEndpoint(name, failingCreateEvent);
        uint32_t error = 0;
        ASSERT_TRUE(endpoint->prepareSecurity(error));
        EXPECT_EQ(endpoint->createInstance(error), nullptr);
        EXPECT_EQ(error, kNoResources);
        // The pipe made before the failure is gone: the single instance can be made again.
        g_failingCall.store(0);
        EXPECT_NE(endpoint->createInstance(error), nullptr) << error;
    }
}

// Connects a client to a fresh instance of the endpoint.
std::pair<std::unique_ptr<ChannelInstance>, std::unique_ptr<ChannelClient>> connectOne(
    ChannelEndpoint& endpoint, const std::string& name) {
    uint32_t error = 0;
    auto instance = endpoint.createInstance(error);
    EXPECT_TRUE(instance) << error;
    if (!instance) {
        return {};
    }
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    std::string detail;
    auto client = connectChannel(name, error, detail);
    EXPECT_TRUE(client) << detail << " " << error;
    EXPECT_TRUE(accepted.get());
    return {std::move(instance), std::move(client)};
}

TEST(ChannelWindows, TheObserverPipeServesSeveralClientsAndAHangUpKeepsTheAnswer) {
    const std::string name = uniquePipe();
    auto endpoint = nativeObserverEndpoint(name, 3);
    uint32_t error = 0;
    ASSERT_TRUE(endpoint->prepareSecurity(error)) << error;
    auto [first, firstClient] = connectOne(*endpoint, name);
    auto [second, secondClient] = connectOne(*endpoint, name);
    ASSERT_TRUE(firstClient && secondClient);
    // Each instance carries its own stream.
    for (auto [instance, client, byte] :
         {std::tuple{first.get(), firstClient.get(), uint8_t{1}},
          std::tuple{second.get(), secondClient.get(), uint8_t{2}}}) {
        ASSERT_TRUE(instance->writeAll(&byte, 1, error)) << error;
        uint8_t got = 0;
        ASSERT_TRUE(client->readExact(&got, 1, 5000, error)) << error;
        EXPECT_EQ(got, byte);
    }
    // The third and last instance answers and hangs up; its client still reads the answer.
    auto [third, thirdClient] = connectOne(*endpoint, name);
    ASSERT_TRUE(thirdClient);
    EXPECT_EQ(endpoint->createInstance(error), nullptr);  // all three exist
    const uint8_t answer[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(third->writeAll(answer, sizeof answer, error)) << error;
    third->hangUp();
    third.reset();
    uint8_t got[5] = {};
    ASSERT_TRUE(thirdClient->readExact(got, sizeof got, 5000, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(got, got + 5), std::vector<uint8_t>(answer, answer + 5));
    EXPECT_FALSE(thirdClient->readExact(got, 1, 5000, error));
    // Its place is free again.
    EXPECT_NE(endpoint->createInstance(error), nullptr) << error;
}

}  // namespace
}  // namespace tarvo::platform
