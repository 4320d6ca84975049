#include "service/ssh/ssh_tun_client.h"

#include <libssh2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "service/ssh/ssh_tun_pumps.h"

namespace tarvo::tunnel {

using platform::AddressFamily;
using platform::kInvalidSocket;
using platform::kPollIn;
using platform::kPollOut;
using platform::OwnedSocket;
using platform::PollEntry;
using platform::SocketAddress;
using platform::SocketHandle;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLookupTimeoutMs = 10000;
constexpr int kConnectTimeoutMs = 4000;
constexpr int kConnectSliceMs = 100;
constexpr int kSshDeadlineMs = 10000;
constexpr int kSshWaitMs = 1000;
constexpr char kChannelType[] = "tun-l3-v2";
constexpr unsigned kChannelWindow = 0x200000;
constexpr unsigned kChannelPacketSize = 0x8000;
constexpr int kDisconnectByApplication = 11;  // SSH_DISCONNECT_BY_APPLICATION

// Once per process: Winsock and libssh2, undone at exit in the reverse order.
struct LibraryInit {
    bool socketsStarted;
    LibraryInit() : socketsStarted(platform::nativeSockets().startup()) { libssh2_init(0); }
    ~LibraryInit() {
        libssh2_exit();
        if (socketsStarted) {
            platform::nativeSockets().cleanup();
        }
    }
};

void initLibraries() {
    static LibraryInit init;
}

int32_t msSince(Clock::time_point start) {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

libssh2_socket_t nativeSocket(SocketHandle socket) {
    return static_cast<libssh2_socket_t>(socket);
}

// Counts what libssh2 takes from the socket, so the pumps can tell a silent server. Installed
// over libssh2's own receive function, which it then calls.
struct SocketTraffic {
    LIBSSH2_RECV_FUNC((*systemRecv)) = nullptr;
    uint64_t arrived = 0;
};

LIBSSH2_RECV_FUNC(countingRecv) {
    auto* traffic = static_cast<SocketTraffic*>(*abstract);
    const ssize_t rc = traffic->systemRecv(socket, buffer, length, flags, abstract);
    if (rc > 0) {
        traffic->arrived += static_cast<uint64_t>(rc);
    }
    return rc;
}

// The pumps' view of the open channel: libssh2 calls, and a wait on the socket and on the
// queue's wake-up.
class LibSsh2Channel final : public TunChannel {
  public:
    LibSsh2Channel(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, platform::Sockets& sockets,
                   SocketHandle socket, platform::WakeupSignal* wakeup,
                   const SocketTraffic& traffic)
        : session_(session),
          channel_(channel),
          sockets_(sockets),
          socket_(socket),
          wakeup_(wakeup),
          traffic_(traffic) {}

    ptrdiff_t write(const uint8_t* data, size_t size) override {
        return libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(data), size);
    }

    ptrdiff_t read(uint8_t* data, size_t size) override {
        return libssh2_channel_read_ex(channel_, 0, reinterpret_cast<char*>(data), size);
    }

    // Non-blocking, waiting for the server's end of data only reads until it would block: the
    // one call that reads without sending a window adjust first.
    ptrdiff_t drain() override { return libssh2_channel_wait_eof(channel_); }

    bool eof() override { return libssh2_channel_eof(channel_) == 1; }

    int keepalive() override {
        // libssh2 hides a keepalive that would block: it keeps it half-sent and answers 0. Sent
        // only into a socket with room, it goes out whole.
        PollEntry entry{socket_, kPollOut, 0};
        int32_t error = 0;
        if (sockets_.poll(&entry, 1, 0, error) != 1 || (entry.revents & kPollOut) == 0) {
            return 0;
        }
        int secondsToNext = 0;
        const int rc = libssh2_keepalive_send(session_, &secondsToNext);
        if (rc == 0 && sendPending()) {
            return static_cast<int>(kChannelWouldBlock);
        }
        return rc;
    }

    size_t writeWindow() override { return libssh2_channel_window_write_ex(channel_, nullptr); }

    bool sendPending() override {
        return (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    }

    uint64_t bytesArrived() override { return traffic_.arrived; }

    int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }

    void wait(PumpWait what, int timeoutMs) override {
        const uint16_t events = what == PumpWait::output ? kPollOut : kPollIn;
        PollEntry entries[2] = {
            {socket_, events, 0},
            {wakeup_ != nullptr ? wakeup_->handle() : kInvalidSocket, kPollIn, 0}};
        int32_t error = 0;
        sockets_.poll(entries, wakeup_ != nullptr ? 2 : 1, timeoutMs, error);
        if (wakeup_ != nullptr && entries[1].revents != 0) {
            wakeup_->clear();
        }
    }

  private:
    LIBSSH2_SESSION* session_;
    LIBSSH2_CHANNEL* channel_;
    platform::Sockets& sockets_;
    SocketHandle socket_;
    platform::WakeupSignal* wakeup_;
    const SocketTraffic& traffic_;
};

}  // namespace

// The session free can wait on a channel close it cannot send yet; a shut socket makes libssh2
// give that up, so nothing of the session is left behind, or it is said.
int freeSession(const std::function<int()>& freeOnce, const std::function<void()>& shutdownSocket,
                const Logger& logger) {
    int rc = freeOnce();
    for (int attempt = 0; rc == LIBSSH2_ERROR_EAGAIN && attempt < 3; ++attempt) {
        shutdownSocket();
        rc = freeOnce();
    }
    if (rc != 0 && logger) {
        logger("ssh client: session not freed, its memory is left behind rc=" + std::to_string(rc));
    }
    return rc;
}

std::string tcpConnectionFailure(const std::string& error) {
    return error.empty() ? "SSH TCP connection failed" : "SSH TCP connection failed: " + error;
}

SshTunClient::SshTunClient(platform::Sockets& sockets, Logger logger)
    : sockets_(sockets),
      logger_(std::move(logger)),
      wakeup_([&sockets] {
          initLibraries();
          int32_t error = 0;
          // Without it the session thread still sees new packets within one pump wait.
          return sockets.createWakeup(error);
      }()),
      queue_(wakeup_.get()) {}

SshTunClient::~SshTunClient() {
    discardKeyPair();
}

bool SshTunClient::onSessionThread() const {
    return threadId_.load() == std::this_thread::get_id();
}

bool SshTunClient::ensureKeyPairLocked() {
    if (privateKey_.empty() || publicKey_.empty()) {
        generateEd25519KeyPair(privateKey_, publicKey_);
    }
    return !privateKey_.empty() && !publicKey_.empty();
}

bool SshTunClient::start(const SshTunParams& params, const SshTunCallbacks& callbacks) {
    // A callback cannot replace the session it runs in.
    if (onSessionThread()) {
        return false;
    }
    stop();
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        if (!ensureKeyPairLocked()) {
            return false;
        }
    }
    rxBytes_ = 0;
    txBytes_ = 0;
    stop_ = false;
    thread_ = std::thread(&SshTunClient::runSession, this, params, callbacks);
    return true;
}

void SshTunClient::stop() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        const SocketHandle socket = socket_.load();
        if (socket != kInvalidSocket) {
            sockets_.shutdownBoth(socket);
        }
    }
    queue_.clear();
    // Ends any wait of the session thread at once.
    if (wakeup_) {
        wakeup_->signal();
    }
    if (onSessionThread()) {
        return;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SshTunClient::discardKeyPair() {
    stop();
    std::lock_guard<std::mutex> lock(keyMutex_);
    privateKey_.wipe();
    publicKey_.clear();
    rxBytes_ = 0;
    txBytes_ = 0;
}

std::string SshTunClient::publicKey() {
    std::lock_guard<std::mutex> lock(keyMutex_);
    ensureKeyPairLocked();
    return publicKey_;
}

std::string SshTunClient::phaseTimings() const {
    return formatPhaseTimings(tcpMs_, kexMs_, authMs_, channelMs_);
}

void SshTunClient::enqueuePacket(const uint8_t* packet, size_t size) {
    queue_.push(packet, size);
}

void SshTunClient::publishSocket(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = socket;
}

void SshTunClient::closeSocket(OwnedSocket& socket) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    SocketHandle current = socket.get();
    socket_.compare_exchange_strong(current, kInvalidSocket);
    socket.reset();
}

bool SshTunClient::waitSocket(void* session, int timeoutMs) {
    if (stop_) {
        return false;
    }
    const int directions = libssh2_session_block_directions(static_cast<LIBSSH2_SESSION*>(session));
    const bool in = (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0;
    const bool out = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    uint16_t events = kPollIn | kPollOut;
    if (in && !out) {
        events = kPollIn;
    } else if (out && !in) {
        events = kPollOut;
    }
    PollEntry entries[2] = {{socket_.load(), events, 0},
                            {wakeup_ ? wakeup_->handle() : kInvalidSocket, kPollIn, 0}};
    int32_t error = 0;
    const int rc = sockets_.poll(entries, wakeup_ ? 2 : 1, timeoutMs, error);
    if (wakeup_ && entries[1].revents != 0) {
        wakeup_->clear();
    }
    return rc >= 0 && !stop_;
}

bool SshTunClient::resolveEndpoint(const std::string& host, uint16_t port,
                                   const std::atomic<bool>& stop, std::vector<SocketAddress>& out,
                                   std::string& error) {
    int32_t code = 0;
    // A resolver that never answers must hold neither stop nor the session for long.
    switch (sockets_.resolveTcpStoppable(host, port, stop, kLookupTimeoutMs, out, code)) {
        case platform::LookupEnd::resolved:
            return true;
        case platform::LookupEnd::failed:
            error = "getaddrinfo failed rc=" + std::to_string(code);
            return false;
        case platform::LookupEnd::stopped:
            error = "getaddrinfo aborted by stop";
            return false;
        case platform::LookupEnd::timedOut:
            error = "getaddrinfo timed out after " + std::to_string(kLookupTimeoutMs) + "ms";
            return false;
    }
    error = "getaddrinfo failed";
    return false;
}

SocketHandle SshTunClient::connectTcp(const SshTunParams& params, const SshTunCallbacks& callbacks,
                                      std::string& error) {
    std::vector<SocketAddress> addresses;
    if (!resolveEndpoint(params.host, params.port, stop_, addresses, error)) {
        return kInvalidSocket;
    }
    int32_t code = 0;
    for (const SocketAddress& address : addresses) {
        if (stop_) {
            break;
        }
        const std::string label = address.family == AddressFamily::ipv6 ? "ipv6" : "ipv4";
        OwnedSocket socket(sockets_, sockets_.openTcp(address.family, code));
        if (!socket) {
            error = label + " socket() failed err=" + std::to_string(code);
            continue;
        }
        if (callbacks.protectSocket && !callbacks.protectSocket(socket.get())) {
            error = label + " protectSocket rejected";
            continue;
        }
        sockets_.setNonBlocking(socket.get(), code);
        publishSocket(socket.get());

        const int32_t connected = sockets_.connect(socket.get(), address);
        if (connected != 0) {
            if (connected != platform::kWsaEWouldBlock && connected != platform::kWsaEInProgress) {
                error = label + " connect() failed err=" + std::to_string(connected);
                closeSocket(socket);
                continue;
            }
            bool ready = false;
            const Clock::time_point began = Clock::now();
            while (!stop_) {
                const int32_t elapsed = msSince(began);
                if (elapsed >= kConnectTimeoutMs) {
                    break;
                }
                PollEntry entries[2] = {{socket.get(), kPollOut, 0},
                                        {wakeup_ ? wakeup_->handle() : kInvalidSocket, kPollIn, 0}};
                int32_t pollError = 0;
                const int rc = sockets_.poll(entries, wakeup_ ? 2 : 1,
                                             std::min(kConnectSliceMs, kConnectTimeoutMs - elapsed),
                                             pollError);
                if (rc < 0) {
                    break;
                }
                if (entries[0].revents != 0) {
                    // stop's shutdown also ends the wait; that is no connection.
                    ready = !stop_;
                    break;
                }
                if (wakeup_ && entries[1].revents != 0) {
                    wakeup_->clear();
                }
            }
            if (!ready) {
                const bool stopped = stop_;
                error = label + (stopped ? " connect aborted by stop"
                                         : " connect timed out after " +
                                               std::to_string(kConnectTimeoutMs) + "ms");
                closeSocket(socket);
                if (stopped) {
                    break;
                }
                continue;
            }
        }
        int32_t pending = 0;
        if (!sockets_.pendingError(socket.get(), pending, code)) {
            error = label + " getsockopt(SO_ERROR) failed err=" + std::to_string(code);
            closeSocket(socket);
            continue;
        }
        if (pending != 0) {
            error = label + " connect refused err=" + std::to_string(pending);
            closeSocket(socket);
            continue;
        }
        error.clear();
        return socket.release();
    }
    return kInvalidSocket;
}

struct SshTunClient::Session {
    LIBSSH2_SESSION* handle = nullptr;
    OwnedSocket& socket;
    platform::Sockets& sockets;
    const Logger& logger;

    void free() {
        if (handle == nullptr) {
            return;
        }
        LIBSSH2_SESSION* freeing = handle;
        freeSession([freeing] { return libssh2_session_free(freeing); },
                    [this] { sockets.shutdownBoth(socket.get()); }, logger);
        handle = nullptr;
    }

    void disconnect(const char* description) {
        libssh2_session_disconnect_ex(handle, kDisconnectByApplication, description, "");
    }
};

void SshTunClient::runSession(SshTunParams params, SshTunCallbacks callbacks) {
    threadId_ = std::this_thread::get_id();
    const auto result = [&callbacks](const std::string& text) {
        if (callbacks.onResult) {
            callbacks.onResult(text);
        }
    };
    const auto state = [&callbacks](const std::string& word) {
        if (callbacks.onState) {
            callbacks.onState(word);
        }
    };
    const auto finish = [this] { threadId_ = std::thread::id{}; };

    tcpMs_ = -1;
    kexMs_ = -1;
    authMs_ = -1;
    channelMs_ = -1;
    const Clock::time_point began = Clock::now();

    std::string error;
    OwnedSocket socket(sockets_, connectTcp(params, callbacks, error));
    if (!socket) {
        result(tcpConnectionFailure(error));
        finish();
        return;
    }
    tcpMs_ = msSince(began);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSshDeadlineMs);

    SocketTraffic traffic;
    Session session{libssh2_session_init_ex(nullptr, nullptr, nullptr, &traffic), socket, sockets_,
                    logger_};
    if (session.handle == nullptr) {
        closeSocket(socket);
        result("SSH session allocation failed");
        finish();
        return;
    }
    libssh2_session_set_blocking(session.handle, 0);
    traffic.systemRecv = reinterpret_cast<LIBSSH2_RECV_FUNC((*))>(libssh2_session_callback_set(
        session.handle, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&countingRecv)));
    libssh2_session_method_pref(session.handle, LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519");

    // Waits out "would block" for one connect phase: -13 when the wait fails or is stopped, -9
    // at the deadline.
    const auto waitOrGiveUp = [&](int& rc) {
        if (!waitSocket(session.handle, kSshWaitMs)) {
            rc = LIBSSH2_ERROR_SOCKET_DISCONNECT;
            return false;
        }
        if (Clock::now() >= deadline) {
            rc = LIBSSH2_ERROR_TIMEOUT;
            return false;
        }
        return true;
    };
    const auto phaseError = [&](const std::string& phase, int rc) {
        if (stop_) {
            return phase + " aborted by stop";
        }
        if (rc == LIBSSH2_ERROR_TIMEOUT) {
            return phase + " timed out after " + std::to_string(kSshDeadlineMs) + "ms";
        }
        char* message = nullptr;
        int length = 0;
        const int code = libssh2_session_last_error(session.handle, &message, &length, 0);
        return phase + " failed" + ": code=" + std::to_string(code) + " " +
               (message != nullptr && length > 0 ? std::string(message, static_cast<size_t>(length))
                                                 : std::string("unknown error"));
    };
    const auto fail = [&](const std::string& text, const char* disconnectReason) {
        if (disconnectReason != nullptr) {
            session.disconnect(disconnectReason);
        }
        session.free();
        closeSocket(socket);
        result(text);
        finish();
    };

    Clock::time_point phase = Clock::now();
    int rc = 0;
    while ((rc = libssh2_session_handshake(session.handle, nativeSocket(socket.get()))) ==
           LIBSSH2_ERROR_EAGAIN) {
        if (!waitOrGiveUp(rc)) {
            break;
        }
    }
    if (rc != 0) {
        fail(phaseError("SSH handshake", rc), nullptr);
        return;
    }
    kexMs_ = msSince(phase);

    size_t keyLength = 0;
    int keyType = 0;
    const char* key = libssh2_session_hostkey(session.handle, &keyLength, &keyType);
    const std::vector<uint8_t> pinned = decodeHostKey(params.hostKey);
    if (keyType != LIBSSH2_HOSTKEY_TYPE_ED25519 || pinned.empty() || key == nullptr ||
        keyLength != pinned.size() || std::memcmp(key, pinned.data(), keyLength) != 0) {
        fail("SSH host key verification failed", "host key mismatch");
        return;
    }

    phase = Clock::now();
    {
        SecretText privateKey;
        {
            std::lock_guard<std::mutex> lock(keyMutex_);
            privateKey.assign(privateKey_.text().data(), privateKey_.text().size());
        }
        while ((rc = libssh2_userauth_publickey_frommemory(
                    session.handle, params.user.data(), params.user.size(), nullptr, 0,
                    privateKey.text().data(), privateKey.text().size(), nullptr)) ==
               LIBSSH2_ERROR_EAGAIN) {
            if (!waitOrGiveUp(rc)) {
                break;
            }
        }
    }
    if (rc != 0) {
        fail(phaseError("SSH authentication", rc), "authentication failed");
        return;
    }
    authMs_ = msSince(phase);

    phase = Clock::now();
    LIBSSH2_CHANNEL* channel = nullptr;
    for (;;) {
        channel = libssh2_channel_open_ex(session.handle, kChannelType, sizeof kChannelType - 1,
                                          kChannelWindow, kChannelPacketSize, nullptr, 0);
        if (channel != nullptr) {
            break;
        }
        rc = libssh2_session_last_errno(session.handle);
        if (rc != LIBSSH2_ERROR_EAGAIN || !waitOrGiveUp(rc)) {
            break;
        }
    }
    if (channel == nullptr) {
        fail(phaseError("SSH TUN channel", rc), "TUN channel failed");
        return;
    }
    channelMs_ = msSince(phase);

    libssh2_keepalive_config(session.handle, 1, kKeepaliveIntervalSeconds);
    state("connected");
    result("");

    {
        LibSsh2Channel pumpChannel(session.handle, channel, sockets_, socket.get(), wakeup_.get(),
                                   traffic);
        runPumps(pumpChannel, queue_, stop_, callbacks, rxBytes_, txBytes_);
    }

    libssh2_channel_send_eof(channel);
    libssh2_channel_close(channel);
    libssh2_channel_free(channel);
    session.disconnect("Corvel SSH TUN stopped");
    session.free();
    closeSocket(socket);
    state("stopped");
    finish();
}

}  // namespace tarvo::tunnel
