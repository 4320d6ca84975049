// The control channel over a Unix stream socket. Only root may connect (the socket file is
// 0600 and every peer's credentials are checked), and the listening socket exists only while
// no client is served, so a second client is refused at once instead of queueing. Like the
// single-instance pipe, the address belongs to one endpoint at a time.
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
#include <memory>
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

// Waits until fd is ready for `events` or one of the cancel fds (-1: none) fires; false when
// cancelled, timed out or failed.
bool waitReady(int fd, short events, int cancelFd, int stopFd, int timeoutMs, uint32_t& error) {
    pollfd fds[3] = {{fd, events, 0}, {cancelFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 3, timeoutMs);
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
        if ((fds[1].revents | fds[2].revents) & POLLIN) {
            error = kErrorOperationAborted;
            return false;
        }
        return true;
    }
}

bool readAll(int fd, int cancelFd, int stopFd, uint8_t* data, size_t size, int timeoutMs,
             uint32_t& error) {
    while (size > 0) {
        if (!waitReady(fd, POLLIN, cancelFd, stopFd, timeoutMs, error)) {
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
        if (!waitReady(fd, POLLOUT, cancelFd, -1, -1, error)) {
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

void signal(int eventFd) {
    const uint64_t one = 1;
    // The counter stays set, so every later wait on it ends at once too.
    [[maybe_unused]] const ssize_t n = ::write(eventFd, &one, sizeof one);
}

// The listening socket is shared with the endpoint where it serves several instances; where
// the instance holds it alone, accepting closes it.
class SocketInstance final : public ChannelInstance {
  public:
    SocketInstance(std::shared_ptr<Fd> listener, int cancelFd, int stopReadsFd)
        : listen_(std::move(listener)), cancel_(cancelFd), stopReads_(stopReadsFd) {}

    ~SocketInstance() override {
        if (conn_.get() >= 0) {
            ::shutdown(conn_.get(), SHUT_RDWR);
        }
    }

    bool connect(uint32_t& error) override {
        if (!listen_ ||
            !waitReady(listen_->get(), POLLIN, cancel_.get(), stopReads_.get(), -1, error)) {
            return false;
        }
        const int fd = ::accept4(listen_->get(), nullptr, nullptr, SOCK_CLOEXEC);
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
        return conn_.get() >= 0 &&
               readAll(conn_.get(), cancel_.get(), stopReads_.get(), data, size, -1, error);
    }

    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        if (conn_.get() < 0) {
            error = kErrorBrokenPipe;
            return false;
        }
        return writeAllTo(conn_.get(), cancel_.get(), data, size, error);
    }

    // What was sent sits in the client's receive queue, which our close does not empty.
    bool flush() override { return conn_.get() >= 0; }

    void stopReading() override { signal(stopReads_.get()); }

    void cancel() override { signal(cancel_.get()); }

    // Closing keeps what the client has not read yet in its receive queue.
    void hangUp() override { conn_.reset(); }

  private:
    std::shared_ptr<Fd> listen_;
    Fd cancel_;
    Fd stopReads_;
    Fd conn_;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An inode number is reused as soon as its file is gone; with the time it was made (neither
// chmod nor rename changes it) it names one socket.
bool sameSocket(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct flock wholeFileLock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

std::string lockPathOf(const std::string& socketPath) {
    return socketPath + ".lock";
}

// The socket's owner holds an exclusive lock on a file beside it for as long as it lives, so a
// second copy of the service cannot take the address away from a live one.
class AddressLock {
  public:
    explicit AddressLock(std::string path) : path_(std::move(path)) {}
    ~AddressLock() {
        if (fd_.get() >= 0) {
            // Removed while still held; a rival that opened the old file notices the swap.
            ::unlink(path_.c_str());
        }
    }
    AddressLock(const AddressLock&) = delete;
    AddressLock& operator=(const AddressLock&) = delete;

    bool held() const { return fd_.get() >= 0; }

    bool acquire(uint32_t& error) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) {
                error = mapSocketErrno(errno);
                return false;
            }
            // An open-file-description lock rather than flock: a client can then ask whether
            // it is held without taking it (addressHeld).
            struct flock whole = wholeFileLock(F_WRLCK);
            if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
                // The same code a second pipe server gets while the first holds the name.
                error =
                    errno == EAGAIN || errno == EACCES ? kErrorAccessDenied : mapSocketErrno(errno);
                return false;
            }
            // The holder we waited out may have removed the file before letting go of it.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                sameFile(held, named)) {
                fd_.reset(fd.release());
                return true;
            }
        }
        error = kErrorAccessDenied;
        return false;
    }

  private:
    std::string path_;
    Fd fd_;
};

// The control channel's endpoint binds a listener for each instance, which closes it once its
// client is accepted; a shared endpoint binds one listener for its life and lends it to every
// instance, so clients keep being accepted while others are served.
class SocketEndpoint final : public ChannelEndpoint {
  public:
    SocketEndpoint(std::string path, bool sharedListener)
        : path_(std::move(path)),
          newPath_(path_ + ".new"),
          lock_(lockPathOf(path_)),
          sharedListener_(sharedListener) {}
    ~SocketEndpoint() override {
        // Only the socket this endpoint put there: a file someone else made stays.
        struct stat st {};
        if (bound_ && ::lstat(path_.c_str(), &st) == 0 && sameSocket(st, boundFile_)) {
            ::unlink(path_.c_str());
        }
    }

    bool prepareSecurity(uint32_t& error) override {
        sockaddr_un addr{};
        error = fillAddress(newPath_, addr) ? 0 : static_cast<uint32_t>(ENAMETOOLONG);
        return error == 0;
    }

    std::unique_ptr<ChannelInstance> createInstance(uint32_t& error) override {
        std::shared_ptr<Fd> listener = sharedListener_ ? listener_ : nullptr;
        if (!listener) {
            listener = bindListener(error);
            if (!listener) {
                return nullptr;
            }
            if (sharedListener_) {
                listener_ = listener;
            }
        }
        Fd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        Fd stopReadsFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (cancelFd.get() < 0 || stopReadsFd.get() < 0) {
            error = mapSocketErrno(errno);
            return nullptr;
        }
        error = 0;
        return std::make_unique<SocketInstance>(std::move(listener), cancelFd.release(),
                                                stopReadsFd.release());
    }

  private:
    std::shared_ptr<Fd> bindListener(uint32_t& error) {
        sockaddr_un addr{};
        if (!fillAddress(newPath_, addr)) {
            error = static_cast<uint32_t>(ENAMETOOLONG);
            return nullptr;
        }
        if (!lock_.held() && !lock_.acquire(error)) {
            return nullptr;
        }
        // With the lock held, a socket at either name is a leftover of ours or of a dead
        // copy; never replace some other kind of file.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            error = kErrorAccessDenied;
            return nullptr;
        }
        if (::lstat(newPath_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                error = kErrorAccessDenied;
                return nullptr;
            }
            ::unlink(newPath_.c_str());
        }
        auto listenFd = std::make_shared<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listenFd->get() < 0) {
            error = mapSocketErrno(errno);
            return nullptr;
        }
        // Made ready under a name of its own and then renamed into place, so a client finds
        // either the old socket or one that listens with its final mode, never one in between.
        if (::bind(listenFd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = mapSocketErrno(errno);
            return nullptr;
        }
        struct stat made {};
        if (::chmod(newPath_.c_str(), 0600) != 0 ||
            ::listen(listenFd->get(), sharedListener_ ? kSharedBacklog : 1) != 0 ||
            ::lstat(newPath_.c_str(), &made) != 0 ||
            ::rename(newPath_.c_str(), path_.c_str()) != 0) {
            error = mapSocketErrno(errno);
            ::unlink(newPath_.c_str());
            return nullptr;
        }
        bound_ = true;
        boundFile_ = made;
        error = 0;
        return listenFd;
    }

    // Clients that arrive together wait here until accepted (and, past the server's limit,
    // refused with a message) rather than being turned away by the kernel.
    static constexpr int kSharedBacklog = 16;

    std::string path_;
    std::string newPath_;
    AddressLock lock_;
    bool sharedListener_;
    std::shared_ptr<Fd> listener_;
    bool bound_ = false;
    struct stat boundFile_ {};
};

class SocketClient final : public ChannelClient {
  public:
    explicit SocketClient(int fd) : fd_(fd) {}
    bool readExact(uint8_t* data, size_t size, uint32_t timeoutMs, uint32_t& error) override {
        return readAll(fd_.get(), -1, -1, data, size, static_cast<int>(timeoutMs), error);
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
    return std::make_unique<SocketEndpoint>(address.empty() ? defaultChannelAddress() : address,
                                            false);
}

std::string defaultObserverAddress() {
    return "/run/tarvo-tunnel-svc-status.sock";
}

// One listener serves any number of clients; the server decides how many it keeps.
std::unique_ptr<ChannelEndpoint> nativeObserverEndpoint(const std::string& address,
                                                        unsigned /*maxInstances*/) {
    return std::make_unique<SocketEndpoint>(address.empty() ? defaultObserverAddress() : address,
                                            true);
}

// Whether a live endpoint owns the socket at `path`: it holds the lock beside it for as long as
// it lives, while one that crashed left the socket and an unheld lock behind. Only asks; taking
// the lock, even for a moment, could turn a starting service away.
bool addressHeld(const std::string& path) {
    Fd fd(::open(lockPathOf(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return errno != ENOENT;  // unreadable: it may well be held
    }
    struct flock probe = wholeFileLock(F_RDLCK);
    return ::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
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
        const int failure = errno;
        // Refused means no listener: either the one client it serves has it (the listener is
        // closed meanwhile), or nothing owns the socket any more.
        if (failure == ENOENT || (failure == ECONNREFUSED && !addressHeld(path))) {
            error = kErrorFileNotFound;
            detail = "the service is not running";
        } else {
            error = mapSocketErrno(failure);
            detail = failure == ECONNREFUSED ? "busy: another client is connected"
                                             : std::strerror(failure);
        }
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
