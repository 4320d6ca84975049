#include "tarvo/platform/sockets.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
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

TEST_F(SocketsTest, ConnectsWithoutBlockingToALoopbackListener) {
    Listener listener(true);
    EXPECT_EQ(connectAndWait(listener.port), 0);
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

}  // namespace
}  // namespace tarvo::platform
