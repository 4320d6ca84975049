// The control channel over a Unix stream socket. Only root may connect (the socket file is
// 0600 and every peer's credentials are checked), and the listening socket exists only while
// no client is served, so a second client is refused at once instead of queueing.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tarvo/platform/control_channel.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {

namespace {

constexpr uint32_t kErrorBrokenPipe = 109;

uint32_t mapSocketErrno(int e) {
    switch (e) {
        case ECONNREFUSED:
        case EAGAIN:
            return kErrorPipeBusy;
        case ENOENT:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EPIPE:
        case ECONNRESET:
            return kErrorBrokenPipe;
        default:
            return static_cast<uint32_t>(e);
    }
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Waits until fd is ready for `events` or the cancel fd fires; false when cancelled or failed.
bool waitReady(int fd, short events, int cancelFd, int timeoutMs, uint32_t& error) {
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = mapSocketErrno(errno);
            return false;
        }
        if (n == 0) {
            error = kErrorTimeout;
            return false;
        }
        if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            error = kErrorOperationAborted;
            return false;
        }
        return true;
    }
}

bool readAll(int fd, int cancelFd, uint8_t* data, size_t size, int timeoutMs, uint32_t& error) {
    while (size > 0) {
        if (!waitReady(fd, POLLIN, cancelFd, timeoutMs, error)) {
            return false;
        }
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            error = n == 0 ? kErrorBrokenPipe : mapSocketErrno(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAllTo(int fd, int cancelFd, const uint8_t* data, size_t size, uint32_t& error) {
    while (size > 0) {
        if (!waitReady(fd, POLLOUT, cancelFd, -1, error)) {
            return false;
        }
        const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            error = n == 0 ? kErrorBrokenPipe : mapSocketErrno(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    error = 0;
    return true;
}

bool peerUid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    uid = cred.uid;
    return true;
}

class SocketInstance final : public ChannelInstance {
  public:
    SocketInstance(int listenFd, int cancelFd) : listen_(listenFd), cancel_(cancelFd) {}

    ~SocketInstance() override {
        if (conn_.get() >= 0) {
            ::shutdown(conn_.get(), SHUT_RDWR);
        }
    }

    bool connect(uint32_t& error) override {
        if (!waitReady(listen_.get(), POLLIN, cancel_.get(), -1, error)) {
            return false;
        }
        const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            error = mapSocketErrno(errno);
            return false;
        }
        Fd conn(fd);
        // One client at a time: with no listener left, further clients are refused at once.
        listen_.reset();
        uid_t uid = 0;
        if (!peerUid(fd, uid) || uid != 0) {
            error = kErrorAccessDenied;
            return false;
        }
        conn_.reset(conn.release());
        error = 0;
        return true;
    }

    bool readExact(uint8_t* data, size_t size) override {
        uint32_t error = 0;
        return conn_.get() >= 0 && readAll(conn_.get(), cancel_.get(), data, size, -1, error);
    }

    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        if (conn_.get() < 0) {
            error = kErrorBrokenPipe;
            return false;
        }
        return writeAllTo(conn_.get(), cancel_.get(), data, size, error);
    }

    void cancel() override {
        const uint64_t one = 1;
        // The counter stays set, so every later wait ends at once too.
        [[maybe_unused]] const ssize_t n = ::write(cancel_.get(), &one, sizeof one);
    }

  private:
    Fd listen_;
    Fd cancel_;
    Fd conn_;
};

class SocketEndpoint final : public ChannelEndpoint {
  public:
    explicit SocketEndpoint(std::string path) : path_(std::move(path)) {}
    ~SocketEndpoint() override {
        if (bound_) {
            ::unlink(path_.c_str());
        }
    }

    bool prepareSecurity(uint32_t& error) override {
        sockaddr_un addr{};
        error = fillAddress(path_, addr) ? 0 : static_cast<uint32_t>(ENAMETOOLONG);
        return error == 0;
    }

    std::unique_ptr<ChannelInstance> createInstance(uint32_t& error) override {
        sockaddr_un addr{};
        if (!fillAddress(path_, addr)) {
            error = static_cast<uint32_t>(ENAMETOOLONG);
            return nullptr;
        }
        // Replace only a stale socket of ours; never remove some other kind of file.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                error = kErrorAccessDenied;
                return nullptr;
            }
            ::unlink(path_.c_str());
        }
        Fd listenFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Fd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (listenFd.get() < 0 || cancelFd.get() < 0) {
            error = mapSocketErrno(errno);
            return nullptr;
        }
        if (::bind(listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd.get(), 1) != 0) {
            error = mapSocketErrno(errno);
            return nullptr;
        }
        bound_ = true;
        error = 0;
        return std::make_unique<SocketInstance>(listenFd.release(), cancelFd.release());
    }

  private:
    std::string path_;
    bool bound_ = false;
};

class SocketClient final : public ChannelClient {
  public:
    explicit SocketClient(int fd) : fd_(fd) {}
    bool readExact(uint8_t* data, size_t size, uint32_t timeoutMs, uint32_t& error) override {
        return readAll(fd_.get(), -1, data, size, static_cast<int>(timeoutMs), error);
    }
    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        return writeAllTo(fd_.get(), -1, data, size, error);
    }

  private:
    Fd fd_;
};

}  // namespace

std::string defaultChannelAddress() {
    return "/run/tarvo-tunnel-svc.sock";
}

std::unique_ptr<ChannelEndpoint> nativeChannelEndpoint(const std::string& address) {
    return std::make_unique<SocketEndpoint>(address.empty() ? defaultChannelAddress() : address);
}

std::unique_ptr<ChannelClient> connectChannel(const std::string& address, uint32_t& error,
                                              std::string& detail) {
    sockaddr_un addr{};
    const std::string path = address.empty() ? defaultChannelAddress() : address;
    if (!fillAddress(path, addr)) {
        error = static_cast<uint32_t>(ENAMETOOLONG);
        detail = "socket path too long";
        return nullptr;
    }
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) {
        error = mapSocketErrno(errno);
        detail = std::strerror(errno);
        return nullptr;
    }
    auto client = std::make_unique<SocketClient>(raw);
    if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = mapSocketErrno(errno);
        detail = errno == ECONNREFUSED ? "busy: another client is connected" : std::strerror(errno);
        return nullptr;
    }
    uid_t uid = 0;
    if (!peerUid(raw, uid) || uid != 0) {
        error = kErrorAccessDenied;
        detail = "the server does not run as root";
        return nullptr;
    }
    error = 0;
    return client;
}

}  // namespace tarvo::platform
