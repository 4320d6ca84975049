#include "tarvo/platform/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "stoppable_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tarvo::platform {
namespace {

#ifdef _WIN32
using Native = SOCKET;
void closeNative(Native s) {
    closesocket(s);
}
#else
using Native = int;
void closeNative(Native s) {
    ::close(s);
}
#endif

// A loopback listener the port's client side connects to; the port has no server calls.
struct Listener {
    Native socket;
    uint16_t port = 0;

    explicit Listener(bool listening) {
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (listening) {
            listen(socket, 4);
        }
    }
    ~Listener() { closeNative(socket); }
};

class SocketsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sockets.startup()); }
    void TearDown() override { sockets.cleanup(); }

    SocketAddress loopback(uint16_t port) {
        std::vector<SocketAddress> addresses;
        EXPECT_EQ(sockets.resolveTcp("127.0.0.1", port, addresses), 0);
        EXPECT_EQ(addresses.size(), 1u);
        return addresses.empty() ? SocketAddress{} : addresses[0];
    }

    // Connects without blocking and waits for the outcome: SO_ERROR's value.
    int32_t connectAndWait(uint16_t port) {
        int32_t error = 0;
        OwnedSocket socket(sockets, sockets.openTcp(AddressFamily::ipv4, error));
        EXPECT_TRUE(socket) << error;
        EXPECT_TRUE(sockets.setNonBlocking(socket.get(), error)) << error;
        const int32_t rc = sockets.connect(socket.get(), loopback(port));
        if (rc != 0 && rc != kWsaEWouldBlock && rc != kWsaEInProgress) {
            return rc;
        }
        PollEntry entry{socket.get(), kPollOut, 0};
        EXPECT_EQ(sockets.poll(&entry, 1, 10000, error), 1) << error;
        int32_t pending = -1;
        EXPECT_TRUE(sockets.pendingError(socket.get(), pending, error)) << error;
        return pending;
    }

    Sockets& sockets = nativeSockets();
};

TEST_F(SocketsTest, ResolvesLiteralsInNetworkOrderWithThePort) {
    std::vector<SocketAddress> addresses;
    ASSERT_EQ(sockets.resolveTcp("192.0.2.7", 2222, addresses), 0);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family, AddressFamily::ipv4);
    EXPECT_EQ(addresses[0].port, 2222);
    EXPECT_EQ(addresses[0].address[0], 192);
    EXPECT_EQ(addresses[0].address[3], 7);

    ASSERT_EQ(sockets.resolveTcp("2001:db8::5", 22, addresses), 0);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family, AddressFamily::ipv6);
    EXPECT_EQ(addresses[0].address[0], 0x20);
    EXPECT_EQ(addresses[0].address[15], 5);
}

// The stoppable lookup is its own code on Windows (GetAddrInfoExW): it must answer as
// resolveTcp does, addresses, order, port, scope and error code alike.
TEST_F(SocketsTest, AStoppableLookupAnswersAsResolveTcp) {
    const std::string longLabel(64, 'a');  // over DNS's 63: fails without asking a server
    const std::string hosts[] = {"localhost", "127.0.0.1", "fe80::1%3", longLabel + ".invalid"};
    for (const std::string& host : hosts) {
        std::vector<SocketAddress> expected;
        const int32_t expectedCode = sockets.resolveTcp(host, 2222, expected);
        std::atomic<bool> stop{false};
        std::vector<SocketAddress> got(1);
        int32_t code = -1;
        EXPECT_EQ(sockets.resolveTcpStoppable(host, 2222, stop, 60000, got, code),
                  expectedCode == 0 ? LookupEnd::resolved : LookupEnd::failed)
            << host;
        EXPECT_EQ(code, expectedCode) << host;
        ASSERT_EQ(got.size(), expected.size()) << host;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].family, expected[i].family) << host;
            EXPECT_EQ(got[i].address, expected[i].address) << host;
            EXPECT_EQ(got[i].port, 2222) << host;
            EXPECT_EQ(got[i].scopeId, expected[i].scopeId) << host;
        }
    }
    std::vector<SocketAddress> addresses;
    ASSERT_EQ(sockets.resolveTcp("localhost", 22, addresses), 0);
    ASSERT_FALSE(addresses.empty());
    const SocketAddress& first = addresses[0];
    EXPECT_TRUE(first.family == AddressFamily::ipv4 ? first.address[0] == 127
                                                    : first.address[15] == 1);
    ASSERT_EQ(sockets.resolveTcp("fe80::1%3", 22, addresses), 0);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].scopeId, 3u);
    EXPECT_NE(sockets.resolveTcp(longLabel + ".invalid", 22, addresses), 0);
}

TEST_F(SocketsTest, AStoppableLookupWithTheStopSetGivesUpBeforeAsking) {
    std::atomic<bool> stop{true};
    std::vector<SocketAddress> got(1);
    int32_t code = -1;
    EXPECT_EQ(sockets.resolveTcpStoppable("localhost", 22, stop, 60000, got, code),
              LookupEnd::stopped);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(code, 0);
}

TEST_F(SocketsTest, ConnectsWithoutBlockingToALoopbackListener) {
    Listener listener(true);
    EXPECT_EQ(connectAndWait(listener.port), 0);
}

TEST_F(SocketsTest, TcpSocketsSendSmallWritesAtOnce) {
    int32_t error = 0;
    OwnedSocket socket(sockets, sockets.openTcp(AddressFamily::ipv4, error));
    ASSERT_TRUE(socket) << error;
#ifdef _WIN32
    BOOL value = FALSE;
#else
    int value = 0;
#endif
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(static_cast<Native>(socket.get()), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char*>(&value), &length),
              0);
    EXPECT_NE(value, 0);
}

TEST_F(SocketsTest, ARefusedConnectionIsAnError) {
    Listener bound(false);  // holds the port so nobody else listens on it
    EXPECT_NE(connectAndWait(bound.port), 0);
}

TEST_F(SocketsTest, WakeupIsReadableFromSignalUntilClear) {
    int32_t error = 0;
    auto wakeup = sockets.createWakeup(error);
    ASSERT_NE(wakeup, nullptr) << error;
    PollEntry entry{wakeup->handle(), kPollIn, 0};
    EXPECT_EQ(sockets.poll(&entry, 1, 0, error), 0);

    wakeup->signal();
    wakeup->signal();
    EXPECT_EQ(sockets.poll(&entry, 1, 0, error), 1);
    EXPECT_EQ(entry.revents, kPollIn);
    wakeup->clear();
    EXPECT_EQ(sockets.poll(&entry, 1, 0, error), 0);
}

TEST_F(SocketsTest, WakeupFromAnotherThreadEndsAPollWithoutTimeOut) {
    int32_t error = 0;
    auto wakeup = sockets.createWakeup(error);
    ASSERT_NE(wakeup, nullptr) << error;
    Listener listener(true);
    OwnedSocket socket(sockets, sockets.openTcp(AddressFamily::ipv4, error));
    ASSERT_EQ(sockets.connect(socket.get(), loopback(listener.port)), 0);

    std::thread signaller([&] { wakeup->signal(); });
    PollEntry entries[2] = {{socket.get(), kPollIn, 0}, {wakeup->handle(), kPollIn, 0}};
    EXPECT_EQ(sockets.poll(entries, 2, -1, error), 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, kPollIn);
    signaller.join();
}

// A resolver that answers only when the test lets it.
struct HeldResolver {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool returned = false;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The lookup thread has finished with everything it holds.
    bool waitReturned() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    }
};

std::function<int32_t(std::vector<SocketAddress>&)> heldLookup(std::shared_ptr<HeldResolver> held,
                                                               int32_t code) {
    return [held, code](std::vector<SocketAddress>& out) {
        std::unique_lock lock(held->mutex);
        held->changed.wait(lock, [&] { return held->released; });
        out.resize(code == 0 ? 2 : 0);
        held->returned = true;
        held->changed.notify_all();
        return code;
    };
}

TEST(StoppableLookup, StopAndTheTimeLimitEndTheWaitForAResolverThatDoesNotAnswer) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        int stopAfterMs;  // -1: never
        int timeoutMs;
        LookupEnd end;
    };
    const Case cases[] = {
        {"stopped while waiting", 150, 60000, LookupEnd::stopped},
        {"stopped before", 0, 60000, LookupEnd::stopped},
        {"at the time limit", -1, 300, LookupEnd::timedOut},
    };
    for (const Case& c : cases) {
        auto held = std::make_shared<HeldResolver>();
        std::atomic<bool> stop{c.stopAfterMs == 0};
        std::thread stopper;
        if (c.stopAfterMs > 0) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
                stop = true;
            });
        }
        std::vector<SocketAddress> out(3);
        int32_t code = -1;
        const Clock::time_point began = Clock::now();
        const LookupEnd end =
            detail::runStoppableLookup(heldLookup(held, 0), stop, c.timeoutMs, out, code);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        const int expectedMs = c.stopAfterMs >= 0 ? c.stopAfterMs : c.timeoutMs;
        EXPECT_GE(tookMs, expectedMs) << c.name;
        EXPECT_LT(tookMs, expectedMs + 2000) << c.name;
        // The resolver answering late harms nobody.
        held->release();
        if (c.stopAfterMs != 0) {
            EXPECT_TRUE(held->waitReturned()) << c.name;
        }
    }
}

TEST(StoppableLookup, AnAnswerInTimeIsPassedOn) {
    for (const int32_t code : {0, -2}) {
        auto held = std::make_shared<HeldResolver>();
        held->release();
        std::atomic<bool> stop{false};
        std::vector<SocketAddress> out;
        int32_t got = 1;
        EXPECT_EQ(detail::runStoppableLookup(heldLookup(held, code), stop, 10000, out, got),
                  code == 0 ? LookupEnd::resolved : LookupEnd::failed);
        EXPECT_EQ(got, code);
        EXPECT_EQ(out.size(), code == 0 ? 2u : 0u);
    }
}

// As std::thread fails when the process is out of threads.
void noThreadToSpare(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(StoppableLookup, WithoutAThreadTheLookupRunsOnTheCallersThread) {
    for (const int32_t code : {0, -2}) {
        auto held = std::make_shared<HeldResolver>();
        held->release();
        std::atomic<bool> stop{false};
        std::vector<SocketAddress> out;
        int32_t got = 1;
        EXPECT_EQ(detail::runStoppableLookup(heldLookup(held, code), stop, 10000, out, got,
                                             noThreadToSpare),
                  code == 0 ? LookupEnd::resolved : LookupEnd::failed);
        EXPECT_EQ(got, code);
        EXPECT_EQ(out.size(), code == 0 ? 2u : 0u);
        EXPECT_TRUE(held->waitReturned());
    }
}

}  // namespace
}  // namespace tarvo::platform
