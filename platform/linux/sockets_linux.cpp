// The sockets port over BSD sockets, with an eventfd as the wake-up handle.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../common/socket_address.h"
#include "../common/stoppable_lookup.h"
#include "tarvo/platform/sockets.h"

namespace tarvo::platform {

namespace {

// Socket handles here are file descriptors widened to SocketHandle. This function narrows them
// back for the system calls.
int fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

// Callers compare with Winsock's codes for a connect under way; the rest stays errno.
int32_t connectError(int error) {
    // EINPROGRESS is how a non-blocking connect says the handshake is still under way. The caller
    // then waits for the socket to become writable and reads the outcome through pendingError.
    if (error == EINPROGRESS) {
        return kWsaEInProgress;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return kWsaEWouldBlock;
    }
    return error;
}

// Owns the eventfd and closes it on destruction. Copying is deleted so the descriptor is closed
// exactly once. handle() is polled like a socket: signal() adds 1 to the counter, which makes the
// descriptor readable, and clear() reads the counter, which resets it to zero.
class EventFdWakeup final : public WakeupSignal {
  public:
    explicit EventFdWakeup(int fd) : fd_(fd) {}
    ~EventFdWakeup() override { ::close(fd_); }
    EventFdWakeup(const EventFdWakeup&) = delete;
    EventFdWakeup& operator=(const EventFdWakeup&) = delete;

    SocketHandle handle() const override { return static_cast<SocketHandle>(fd_); }

    void signal() override {
        const uint64_t one = 1;
        // EAGAIN means the counter is already far from zero: still signalled.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

    // On a counter that is already zero, the non-blocking read fails with EAGAIN and leaves it at
    // zero, so clearing twice does no harm.
    void clear() override {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t read = ::read(fd_, &value, sizeof value);
    }

  private:
    int fd_;
};

class LinuxSockets final : public Sockets {
  public:
    bool startup() override { return true; }
    void cleanup() override {}

    int32_t resolveTcp(const std::string& host, uint16_t port,
                       std::vector<SocketAddress>& out) override {
        return detail::resolveTcp(host, port, out);
    }

    LookupEnd resolveTcpStoppable(const std::string& host, uint16_t port,
                                  const std::atomic<bool>& stop, int timeoutMs,
                                  std::vector<SocketAddress>& out, int32_t& code) override {
        return detail::runStoppableLookup(
            [host, port](std::vector<SocketAddress>& addresses) {
                return detail::resolveTcp(host, port, addresses);
            },
            stop, timeoutMs, out, code);
    }

    SocketHandle openTcp(AddressFamily family, int32_t& error) override {
        const int domain = family == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
        // SOCK_CLOEXEC keeps the socket from being inherited by any program this process executes.
        const int socket = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (socket < 0) {
            error = errno;
            return kInvalidSocket;
        }
        // The tunnel carries interactive traffic: a small packet goes out at once instead of
        // waiting for the acknowledgement of the one before. Without it the socket still works.
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        error = 0;
        return static_cast<SocketHandle>(socket);
    }

    bool setNonBlocking(SocketHandle socket, int32_t& error) override {
        const int flags = fcntl(fd(socket), F_GETFL);
        if (flags < 0 || fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) < 0) {
            error = errno;
            return false;
        }
        error = 0;
        return true;
    }

    // Returns 0 on an immediate connect, a Winsock code for a connect under way, or the raw errno
    // for any other failure.
    int32_t connect(SocketHandle socket, const SocketAddress& address) override {
        sockaddr_storage storage;
        const socklen_t length = detail::toSockaddr(address, storage);
        if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
            return 0;
        }
        return connectError(errno);
    }

    // Reading SO_ERROR also clears it. A value of 0 after the socket became writable means the
    // pending connect succeeded.
    bool pendingError(SocketHandle socket, int32_t& value, int32_t& error) override {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            error = errno;
            return false;
        }
        error = 0;
        value = pending;
        return true;
    }

    // A negative timeout means wait forever. POLLERR, POLLHUP and POLLNVAL are reported even when
    // not requested, and all three fold into kPollError. For example, a refused non-blocking
    // connect waiting on kPollOut comes back as kPollOut|kPollError. The return value is the
    // number of entries with any result.
    int poll(PollEntry* entries, size_t count, int timeoutMs, int32_t& error) override {
        std::vector<pollfd> fds(count);
        for (size_t i = 0; i < count; ++i) {
            fds[i].fd = fd(entries[i].socket);
            fds[i].events = static_cast<short>(((entries[i].events & kPollIn) != 0 ? POLLIN : 0) |
                                               ((entries[i].events & kPollOut) != 0 ? POLLOUT : 0));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
        if (ready < 0) {
            error = errno;
            return -1;
        }
        error = 0;
        for (size_t i = 0; i < count; ++i) {
            const short r = fds[i].revents;
            entries[i].revents = static_cast<uint16_t>(
                ((r & POLLIN) != 0 ? kPollIn : 0) | ((r & POLLOUT) != 0 ? kPollOut : 0) |
                ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kPollError : 0));
        }
        return ready;
    }

    void shutdownBoth(SocketHandle socket) override { ::shutdown(fd(socket), SHUT_RDWR); }

    void close(SocketHandle socket) override { ::close(fd(socket)); }

    std::unique_ptr<WakeupSignal> createWakeup(int32_t& error) override {
        // Non-blocking, so clear() on an empty counter returns at once instead of waiting for a
        // signal.
        const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (event < 0) {
            error = errno;
            return nullptr;
        }
        error = 0;
        return std::make_unique<EventFdWakeup>(event);
    }
};

}  // namespace

// A single process-wide instance, created on first use.
Sockets& nativeSockets() {
    static LinuxSockets sockets;
    return sockets;
}

}  // namespace tarvo::platform
