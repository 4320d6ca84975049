#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/logging/logger.h"
#include "service/ssh/ssh_keys.h"
#include "service/ssh/ssh_session_client.h"
#include "service/ssh/ssh_tun_frames.h"
#include "service/ssh/ssh_tun_types.h"
#include "tarvo/platform/sockets.h"

namespace tarvo::tunnel {

// Frees a libssh2 session (freeOnce), shutting the socket down between the attempts that would
// block; logs a session it has to give up on. The last result.
int freeSession(const std::function<int()>& freeOnce, const std::function<void()>& shutdownSocket,
                const Logger& logger);

// What a session that could not reach its server reports, with the reason.
std::string tcpConnectionFailure(const std::string& error);

// The SSH client of the tunnel: owns an in-memory Ed25519 key pair and runs one session at a
// time on a thread of its own: TCP connect, an SSH transport that accepts only the pinned
// ssh-ed25519 host key, public-key authentication, and one "tun-l3-v2" channel whose
// length-prefixed frames carry IPv4 packets both ways until the session ends or is stopped.
//
// Threads: start, stop, discardKeyPair belong to one owner thread; publicKey, phaseTimings and
// the counters may be called from any thread; enqueuePacket from the adapter's receive thread.
// Callbacks run on the session thread; stop from a callback does not wait for that thread.
class SshTunClient final : public SshSessionClient {
  public:
    explicit SshTunClient(platform::Sockets& sockets = platform::nativeSockets(),
                          Logger logger = {});
    ~SshTunClient() override;
    SshTunClient(const SshTunClient&) = delete;
    SshTunClient& operator=(const SshTunClient&) = delete;

    // Ends a running session, then starts a new one; false only when no key pair can be made.
    bool start(const SshTunParams& params, const SshTunCallbacks& callbacks) override;
    void stop() override;
    // stop, then wipes the key pair and zeroes the counters.
    void discardKeyPair() override;
    // Makes the key pair when missing; empty when none can be made.
    std::string publicKey() override;
    std::string phaseTimings() const override;
    uint64_t rxBytes() const override { return rxBytes_; }
    uint64_t txBytes() const override { return txBytes_; }
    // One IPv4 packet for the server; dropped silently when it is not framable or the queue is
    // full.
    void enqueuePacket(const uint8_t* packet, size_t size) override;
    bool resolveEndpoint(const std::string& host, uint16_t port, const std::atomic<bool>& stop,
                         std::vector<platform::SocketAddress>& out, std::string& error) override;

  private:
    struct Session;

    bool ensureKeyPairLocked();
    void runSession(SshTunParams params, SshTunCallbacks callbacks);
    platform::SocketHandle connectTcp(const SshTunParams& params, const SshTunCallbacks& callbacks,
                                      std::string& error);
    bool waitSocket(void* session, int timeoutMs);
    void publishSocket(platform::SocketHandle socket);
    void closeSocket(platform::OwnedSocket& socket);
    bool onSessionThread() const;

    platform::Sockets& sockets_;
    Logger logger_;
    std::unique_ptr<platform::WakeupSignal> wakeup_;

    std::atomic<int32_t> tcpMs_{-1};
    std::atomic<int32_t> kexMs_{-1};
    std::atomic<int32_t> authMs_{-1};
    std::atomic<int32_t> channelMs_{-1};

    std::atomic<bool> stop_{false};
    // Published for stop, which shuts it down; only the session thread closes it. The mutex
    // keeps a shutdown from reaching a descriptor number the system has already reused.
    std::atomic<platform::SocketHandle> socket_{platform::kInvalidSocket};
    std::mutex socketMutex_;

    PacketQueue queue_;

    mutable std::mutex keyMutex_;
    SecretText privateKey_;
    std::string publicKey_;

    std::atomic<uint64_t> rxBytes_{0};
    std::atomic<uint64_t> txBytes_{0};

    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

}  // namespace tarvo::tunnel
