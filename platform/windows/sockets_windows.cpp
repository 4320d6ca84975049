// The sockets port over Winsock 2. WSAPoll polls only sockets, so the wake-up handle is a
// loopback UDP socket connected to itself: a signal is one datagram to itself. The stoppable
// name lookup is in name_lookup_windows.cpp.
#include <cstring>
#include <string>
#include <vector>

#include "tarvo/platform/sockets.h"
#include "win.h"
//
#include "../common/socket_address.h"
#include "name_lookup_windows.h"

namespace tarvo::platform {

namespace {

SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Owns the self-connected UDP socket from createWakeup and closes it when destroyed; copies are
// deleted so it closes once. Its handle polls as readable while a signalled datagram waits.
class LoopbackWakeup final : public WakeupSignal {
  public:
    explicit LoopbackWakeup(SOCKET socket) : socket_(socket) {}
    ~LoopbackWakeup() override { closesocket(socket_); }
    LoopbackWakeup(const LoopbackWakeup&) = delete;
    LoopbackWakeup& operator=(const LoopbackWakeup&) = delete;

    SocketHandle handle() const override { return static_cast<SocketHandle>(socket_); }

    // Sends one byte to itself; the socket is non-blocking, so this never waits, and a failed send
    // is ignored.
    void signal() override {
        const char one = 1;
        // A full buffer (WSAEWOULDBLOCK) already holds a datagram: still signalled.
        send(socket_, &one, 1, 0);
    }

    // Drains every queued datagram until recv finds none and fails, since the socket does not
    // block, so the handle stops polling readable; several signals since the last clear give one
    // wake-up.
    void clear() override {
        char buffer[64];
        while (recv(socket_, buffer, sizeof buffer, 0) > 0) {
        }
    }

  private:
    SOCKET socket_;
};

class WindowsSockets final : public Sockets {
  public:
    // Asks for Winsock 2.2; each successful startup needs its own cleanup, as Winsock counts them.
    bool startup() override {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }

    void cleanup() override { WSACleanup(); }

    int32_t resolveTcp(const std::string& host, uint16_t port,
                       std::vector<SocketAddress>& out) override {
        return detail::resolveTcp(host, port, out);
    }

    LookupEnd resolveTcpStoppable(const std::string& host, uint16_t port,
                                  const std::atomic<bool>& stop, int timeoutMs,
                                  std::vector<SocketAddress>& out, int32_t& code) override {
        // The lookup calls are fetched once, on first use, and shared by all later lookups.
        static const win::NameLookupCalls calls = win::systemNameLookupCalls();
        return win::resolveTcpOverlapped(calls, host, port, stop, timeoutMs, out, code);
    }

    SocketHandle openTcp(AddressFamily family, int32_t& error) override {
        const SOCKET socket =
            ::socket(family == AddressFamily::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket == INVALID_SOCKET) {
            error = WSAGetLastError();
            return kInvalidSocket;
        }
        // The tunnel carries interactive traffic: a small packet goes out at once instead of
        // waiting for the acknowledgement of the one before. Without it the socket still works.
        const BOOL on = TRUE;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        error = 0;
        return static_cast<SocketHandle>(socket);
    }

    // With FIONBIO set, connect, send and recv return at once with WSAEWOULDBLOCK instead of
    // waiting.
    bool setNonBlocking(SocketHandle socket, int32_t& error) override {
        u_long on = 1;
        if (ioctlsocket(native(socket), FIONBIO, &on) != 0) {
            error = WSAGetLastError();
            return false;
        }
        error = 0;
        return true;
    }

    // Returns 0 on an immediate connect and the Winsock error otherwise. On a non-blocking socket
    // WSAEWOULDBLOCK means the connect is in progress, and its outcome can be read with
    // pendingError once poll shows the socket writable.
    int32_t connect(SocketHandle socket, const SocketAddress& address) override {
        sockaddr_storage storage;
        const socklen_t length = detail::toSockaddr(address, storage);
        if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
            return 0;
        }
        return WSAGetLastError();
    }

    // value is the error a finished connect left on the socket, 0 if it succeeded; error covers
    // only the getsockopt call.
    bool pendingError(SocketHandle socket, int32_t& value, int32_t& error) override {
        int pending = 0;
        int length = sizeof pending;
        if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                       &length) != 0) {
            error = WSAGetLastError();
            return false;
        }
        error = 0;
        value = pending;
        return true;
    }

    // Translates the portable event bits to WSAPOLLFD and back; a negative timeout becomes -1,
    // which waits without limit. Error, hang-up and invalid-handle results all fold into
    // kPollError.
    int poll(PollEntry* entries, size_t count, int timeoutMs, int32_t& error) override {
        std::vector<WSAPOLLFD> fds(count);
        for (size_t i = 0; i < count; ++i) {
            fds[i].fd = native(entries[i].socket);
            fds[i].events = static_cast<SHORT>(((entries[i].events & kPollIn) != 0 ? POLLIN : 0) |
                                               ((entries[i].events & kPollOut) != 0 ? POLLOUT : 0));
        }
        const int ready =
            WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
        if (ready == SOCKET_ERROR) {
            error = WSAGetLastError();
            return -1;
        }
        error = 0;
        for (size_t i = 0; i < count; ++i) {
            const SHORT r = fds[i].revents;
            entries[i].revents = static_cast<uint16_t>(
                ((r & POLLIN) != 0 ? kPollIn : 0) | ((r & POLLOUT) != 0 ? kPollOut : 0) |
                ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kPollError : 0));
        }
        return ready;
    }

    // Ends both directions without closing, so the peer sees the stream end while the handle stays
    // valid until close.
    void shutdownBoth(SocketHandle socket) override { shutdown(native(socket), SD_BOTH); }

    void close(SocketHandle socket) override { closesocket(native(socket)); }

    // Builds the wake-up socket in four steps. It binds to loopback with port 0 so the system
    // picks one, then reads that port back with getsockname. It connects to that same address, so
    // send and recv need no address and datagrams from elsewhere are dropped, and finally makes it
    // non-blocking. Any failed step closes the socket and returns its error.
    std::unique_ptr<WakeupSignal> createWakeup(int32_t& error) override {
        const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (socket == INVALID_SOCKET) {
            error = WSAGetLastError();
            return nullptr;
        }
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof self;
        u_long on = 1;
        if (bind(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
            getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
            ioctlsocket(socket, FIONBIO, &on) != 0) {
            error = WSAGetLastError();
            closesocket(socket);
            return nullptr;
        }
        error = 0;
        return std::make_unique<LoopbackWakeup>(socket);
    }
};

}  // namespace

// One instance per process, built on first use; it does not call startup.
Sockets& nativeSockets() {
    static WindowsSockets sockets;
    return sockets;
}

}  // namespace tarvo::platform
