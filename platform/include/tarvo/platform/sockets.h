#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvo/platform/address_family.h"

namespace tarvo::platform {

// A socket as the system names it: a SOCKET on Windows, a file descriptor on Linux. Libraries
// that take the system's socket (libssh2) get this value cast to their type.
using SocketHandle = uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

// Winsock's codes for a connect that is still under way; the Linux port reports EAGAIN and
// EINPROGRESS as these. Other codes pass through (errno on Linux).
inline constexpr int32_t kWsaEWouldBlock = 10035;
inline constexpr int32_t kWsaEInProgress = 10036;

// One address a name resolved to, in network byte order.
struct SocketAddress {
    AddressFamily family = AddressFamily::ipv4;
    std::array<uint8_t, 16> address{};  // IPv4 uses the first four bytes
    uint16_t port = 0;
    uint32_t scopeId = 0;  // IPv6 only
};

// How a lookup ended: resolved (addresses), failed (the resolver's code), given up because of
// the stop flag, or given up at its time limit.
enum class LookupEnd { resolved, failed, stopped, timedOut };

// Poll interest (events) and readiness (revents). kPollError is only reported: an error or a
// hang-up on the socket.
inline constexpr uint16_t kPollIn = 0x1;
inline constexpr uint16_t kPollOut = 0x2;
inline constexpr uint16_t kPollError = 0x4;

struct PollEntry {
    SocketHandle socket = kInvalidSocket;
    uint16_t events = 0;
    uint16_t revents = 0;
};

// A handle that sits in a poll set beside sockets and becomes readable when another thread
// signals it, so a thread waiting on the network also wakes for work queued in memory.
// Signalling twice before a clear is one wake-up.
class WakeupSignal {
  public:
    virtual ~WakeupSignal() = default;
    // Readable (kPollIn) while signalled.
    virtual SocketHandle handle() const = 0;
    // Any thread, never blocks.
    virtual void signal() = 0;
    // The polling thread, after the handle was reported readable.
    virtual void clear() = 0;
};

// TCP sockets for a client: name resolution, non-blocking connect, poll. Each call reports the
// system's socket error of that call (WSAGetLastError on Windows, errno on Linux).
class Sockets {
  public:
    virtual ~Sockets() = default;

    // Winsock 2.2 start-up; true on Linux. Each successful startup needs one cleanup.
    virtual bool startup() = 0;
    virtual void cleanup() = 0;

    // getaddrinfo for AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP and the port in decimal: 0 and the
    // addresses in the order returned, or getaddrinfo's own code.
    virtual int32_t resolveTcp(const std::string& host, uint16_t port,
                               std::vector<SocketAddress>& out) = 0;
    // resolveTcp that the caller need not wait out: it gives up within about 50 ms once `stop`
    // is set, and after timeoutMs at most, however long the resolver takes (Windows cancels the
    // lookup; Linux leaves it to end on a thread of its own). code is the resolver's when it
    // failed.
    virtual LookupEnd resolveTcpStoppable(const std::string& host, uint16_t port,
                                          const std::atomic<bool>& stop, int timeoutMs,
                                          std::vector<SocketAddress>& out, int32_t& code) = 0;
    // A TCP socket, or kInvalidSocket and the error.
    virtual SocketHandle openTcp(AddressFamily family, int32_t& error) = 0;
    virtual bool setNonBlocking(SocketHandle socket, int32_t& error) = 0;
    // 0 when connected at once, otherwise the error (kWsaEWouldBlock or kWsaEInProgress while
    // the connection is under way).
    virtual int32_t connect(SocketHandle socket, const SocketAddress& address) = 0;
    // The socket's pending error (SO_ERROR) in value; false and error when it cannot be read.
    virtual bool pendingError(SocketHandle socket, int32_t& value, int32_t& error) = 0;
    // Number of ready entries, 0 on time-out, -1 and the error on failure. A negative time-out
    // waits without limit.
    virtual int poll(PollEntry* entries, size_t count, int timeoutMs, int32_t& error) = 0;
    // Shuts both directions down; the socket stays open.
    virtual void shutdownBoth(SocketHandle socket) = 0;
    virtual void close(SocketHandle socket) = 0;
    virtual std::unique_ptr<WakeupSignal> createWakeup(int32_t& error) = 0;
};

Sockets& nativeSockets();

// Owns one socket and closes it on scope exit.
class OwnedSocket {
  public:
    OwnedSocket() = default;
    OwnedSocket(Sockets& sockets, SocketHandle socket) : sockets_(&sockets), socket_(socket) {}
    ~OwnedSocket() { reset(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket(OwnedSocket&& other) noexcept
        : sockets_(other.sockets_), socket_(other.release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) {
            reset();
            sockets_ = other.sockets_;
            socket_ = other.release();
        }
        return *this;
    }

    SocketHandle get() const { return socket_; }
    explicit operator bool() const { return socket_ != kInvalidSocket; }
    SocketHandle release() {
        const SocketHandle socket = socket_;
        socket_ = kInvalidSocket;
        return socket;
    }
    void reset() {
        if (socket_ != kInvalidSocket && sockets_ != nullptr) {
            sockets_->close(socket_);
        }
        socket_ = kInvalidSocket;
    }

  private:
    Sockets* sockets_ = nullptr;
    SocketHandle socket_ = kInvalidSocket;
};

}  // namespace tarvo::platform
