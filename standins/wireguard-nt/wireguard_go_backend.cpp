// A real WireGuard data plane behind each adapter on Linux: the stand-in creates the TUN
// interface (so the name and the LUID, its ifindex, are known at once) and hands its descriptor
// to a wireguard-go process of its own, which it configures and reads back over that process's
// control socket with the documented key=value protocol. The process is killed when the adapter
// closes, and by the kernel if the thread that created the adapter ends first, so no data plane
// outlives the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver_model.h"

namespace tarvo::standins::wgnt {

namespace {

// By full path only: the service never runs a program found through PATH.
constexpr const char* kWireGuardGo = "/usr/bin/wireguard-go";
constexpr const char* kSocketDirectory = "/var/run/wireguard/";
constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 2000;

constexpr uint32_t kInterfaceHasPrivateKey = 2;
constexpr uint32_t kInterfaceHasListenPort = 4;
constexpr uint32_t kInterfaceReplacePeers = 8;
constexpr uint32_t kPeerHasPublicKey = 1;
constexpr uint32_t kPeerHasPresharedKey = 2;
constexpr uint32_t kPeerHasPersistentKeepalive = 4;
constexpr uint32_t kPeerHasEndpoint = 8;
constexpr uint32_t kPeerReplaceAllowedIps = 32;
constexpr uint32_t kPeerRemove = 64;
constexpr uint32_t kPeerUpdate = 128;

// Seconds from 1601 to 1970, for the driver's handshake time.
constexpr uint64_t kEpochDelta = 11644473600ULL;

uint32_t windowsCode(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
            return kErrorFileNotFound;
        case EPERM:
        case EACCES:
            return 5;
        case ENOMEM:
        case ENOBUFS:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case EBUSY:
        case EEXIST:
            return kErrorAlreadyExists;
        default:
            return kErrorGenFailure;
    }
}

std::string hex(const std::array<uint8_t, 32>& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : key) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

bool unhex(const std::string& text, std::array<uint8_t, 32>& key) {
    if (text.size() != 64) {
        return false;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 32; ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void wipe(std::string& text) {
    auto* p = reinterpret_cast<volatile char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        p[i] = 0;
    }
}

// SOCKADDR_INET bytes (family as the host stores it, then port and address in network order)
// to "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const std::array<uint8_t, 28>& e) {
    uint16_t family = 0;
    std::memcpy(&family, e.data(), 2);
    const unsigned port = (unsigned{e[2]} << 8) | e[3];
    char address[INET6_ADDRSTRLEN] = {};
    if (family == kAfInet) {
        inet_ntop(AF_INET, e.data() + 4, address, sizeof address);
        return std::string(address) + ":" + std::to_string(port);
    }
    if (family == kAfInet6) {
        inet_ntop(AF_INET6, e.data() + 8, address, sizeof address);
        return "[" + std::string(address) + "]:" + std::to_string(port);
    }
    return {};
}

bool parseEndpoint(const std::string& text, std::array<uint8_t, 28>& e) {
    e.fill(0);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    e[2] = static_cast<uint8_t>(port >> 8);
    e[3] = static_cast<uint8_t>(port);
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::memcpy(e.data(), &kAfInet6, 2);
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), e.data() + 8) == 1;
    }
    std::memcpy(e.data(), &kAfInet, 2);
    return inet_pton(AF_INET, host.c_str(), e.data() + 4) == 1;
}

std::string allowedIpText(const AllowedIp& ip) {
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.family == kAfInet ? AF_INET : AF_INET6, ip.address.data(), address,
              sizeof address);
    return std::string(address) + "/" + std::to_string(ip.cidr);
}

bool parseAllowedIp(const std::string& text, AllowedIp& ip) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string host = text.substr(0, slash);
    ip.cidr = static_cast<uint8_t>(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    if (host.find(':') != std::string::npos) {
        ip.family = kAfInet6;
        return inet_pton(AF_INET6, host.c_str(), ip.address.data()) == 1;
    }
    ip.family = kAfInet;
    return inet_pton(AF_INET, host.c_str(), ip.address.data()) == 1;
}

class WireGuardGoBackend final : public AdapterBackend {
  public:
    WireGuardGoBackend(std::string name, int tunFd, unsigned index)
        : name_(std::move(name)), tunFd_(tunFd), index_(index) {}

    ~WireGuardGoBackend() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!reap(kStopWaitMs)) {
                kill(pid_, SIGKILL);
                reap(-1);
            }
        }
        ::close(tunFd_);
        unlink(socketPath().c_str());
    }

    uint32_t start() {
        if (access(kWireGuardGo, X_OK) != 0) {
            return kErrorFileNotFound;
        }
        // Everything the child needs is built before fork: after it only async-signal-safe
        // calls are allowed.
        const std::string fdVariable = "WG_TUN_FD=3";
        const char* const argv[] = {kWireGuardGo, "-f", name_.c_str(), nullptr};
        const char* const envp[] = {fdVariable.c_str(), "WG_PROCESS_FOREGROUND=1",
                                    "LOG_LEVEL=error", nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            return windowsCode(errno);
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            // dup2 clears close-on-exec, except when the descriptor already is 3.
            if (tunFd_ == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(tunFd_, 3) < 0) {
                _exit(127);
            }
            const int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, 0);
                dup2(devNull, 1);
            }
            execve(kWireGuardGo, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            _exit(127);
        }
        pid_ = pid;
        // Ready once its control socket answers.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (reap(0)) {
                return kErrorGenFailure;
            }
            std::string reply;
            if (exchange("get=1\n\n", reply) == 0) {
                wipe(reply);
                return kErrorSuccess;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return kErrorGenFailure;
    }

    uint64_t luid() const override { return index_; }

    uint32_t set(const Config& update) override {
        std::string request = "set=1\n";
        if ((update.flags & kInterfaceHasPrivateKey) != 0) {
            request += "private_key=" + hex(update.privateKey) + "\n";
        }
        if ((update.flags & kInterfaceHasListenPort) != 0) {
            request += "listen_port=" + std::to_string(update.listenPort) + "\n";
        }
        if ((update.flags & kInterfaceReplacePeers) != 0) {
            request += "replace_peers=true\n";
        }
        for (const Peer& peer : update.peers) {
            if ((peer.flags & kPeerHasPublicKey) == 0) {
                wipe(request);
                return kErrorInvalidParameter;
            }
            request += "public_key=" + hex(peer.publicKey) + "\n";
            if ((peer.flags & kPeerRemove) != 0) {
                request += "remove=true\n";
                continue;
            }
            if ((peer.flags & kPeerUpdate) != 0) {
                request += "update_only=true\n";
            }
            if ((peer.flags & kPeerHasPresharedKey) != 0) {
                request += "preshared_key=" + hex(peer.presharedKey) + "\n";
            }
            if ((peer.flags & kPeerHasEndpoint) != 0) {
                const std::string endpoint = endpointText(peer.endpoint);
                if (endpoint.empty()) {
                    wipe(request);
                    return kErrorInvalidParameter;
                }
                request += "endpoint=" + endpoint + "\n";
            }
            if ((peer.flags & kPeerHasPersistentKeepalive) != 0) {
                request +=
                    "persistent_keepalive_interval=" + std::to_string(peer.persistentKeepalive) +
                    "\n";
            }
            if ((peer.flags & kPeerReplaceAllowedIps) != 0) {
                request += "replace_allowed_ips=true\n";
            }
            for (const AllowedIp& ip : peer.allowedIps) {
                request += "allowed_ip=" + allowedIpText(ip) + "\n";
            }
        }
        request += "\n";
        std::string reply;
        const uint32_t error = exchange(request, reply);
        wipe(request);
        if (error != 0) {
            return error;
        }
        return reply.rfind("errno=0\n", 0) == 0 ? kErrorSuccess : kErrorInvalidParameter;
    }

    uint32_t get(Config& out) override {
        std::string reply;
        if (const uint32_t error = exchange("get=1\n\n", reply)) {
            return error;
        }
        out = Config{};
        bool ok = false;
        Peer* peer = nullptr;
        uint64_t handshakeSeconds = 0;
        size_t start = 0;
        while (start < reply.size()) {
            size_t end = reply.find('\n', start);
            if (end == std::string::npos) {
                end = reply.size();
            }
            const std::string line = reply.substr(start, end - start);
            start = end + 1;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            if (key == "errno") {
                ok = value == "0";
            } else if (key == "private_key") {
                if (unhex(value, out.privateKey)) {
                    out.flags |= kInterfaceHasPrivateKey;
                }
            } else if (key == "listen_port") {
                out.listenPort = static_cast<uint16_t>(std::stoul(value));
                out.flags |= kInterfaceHasListenPort;
            } else if (key == "public_key") {
                out.peers.emplace_back();
                peer = &out.peers.back();
                unhex(value, peer->publicKey);
                peer->flags = kPeerHasPublicKey;
            } else if (peer == nullptr) {
                continue;
            } else if (key == "preshared_key") {
                unhex(value, peer->presharedKey);
                if (peer->presharedKey != std::array<uint8_t, 32>{}) {
                    peer->flags |= kPeerHasPresharedKey;
                }
            } else if (key == "endpoint") {
                if (parseEndpoint(value, peer->endpoint)) {
                    peer->flags |= kPeerHasEndpoint;
                }
            } else if (key == "persistent_keepalive_interval") {
                peer->persistentKeepalive = static_cast<uint16_t>(std::stoul(value));
                peer->flags |= kPeerHasPersistentKeepalive;
            } else if (key == "tx_bytes") {
                peer->txBytes = std::stoull(value);
            } else if (key == "rx_bytes") {
                peer->rxBytes = std::stoull(value);
            } else if (key == "last_handshake_time_sec") {
                handshakeSeconds = std::stoull(value);
            } else if (key == "last_handshake_time_nsec") {
                peer->lastHandshake =
                    handshakeSeconds == 0
                        ? 0
                        : (handshakeSeconds + kEpochDelta) * 10000000ULL + std::stoull(value) / 100;
            } else if (key == "allowed_ip") {
                AllowedIp ip;
                if (parseAllowedIp(value, ip)) {
                    peer->allowedIps.push_back(ip);
                }
            }
            wipe(value);
        }
        wipe(reply);
        return ok ? kErrorSuccess : kErrorGenFailure;
    }

    uint32_t setUp(bool up) override {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return windowsCode(errno);
        }
        ifreq request{};
        std::memcpy(request.ifr_name, name_.c_str(), name_.size());
        int error = 0;
        if (ioctl(s, SIOCGIFFLAGS, &request) != 0) {
            error = errno;
        } else {
            request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP)
                                                      : (request.ifr_flags & ~IFF_UP));
            if (ioctl(s, SIOCSIFFLAGS, &request) != 0) {
                error = errno;
            }
        }
        ::close(s);
        return error == 0 ? kErrorSuccess : windowsCode(error);
    }

  private:
    std::string socketPath() const { return kSocketDirectory + name_ + ".sock"; }

    // True once the child has ended (and is reaped); timeoutMs < 0 waits without limit.
    bool reap(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                return true;
            }
            if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // One request and its whole reply, which ends with an empty line.
    uint32_t exchange(const std::string& request, std::string& reply) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return windowsCode(errno);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(s);
            return windowsCode(error);
        }
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(s);
                return kErrorGenFailure;
            }
            sent += static_cast<size_t>(n);
        }
        reply.clear();
        char buffer[4096];
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(s);
        return reply.find("errno=") != std::string::npos ? kErrorSuccess : kErrorGenFailure;
    }

    std::string name_;
    int tunFd_;
    unsigned index_;
    pid_t pid_ = -1;
};

}  // namespace

BackendFactory dataPlaneBackends() {
    return [](const std::string& name, uint32_t& error) -> std::unique_ptr<AdapterBackend> {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = windowsCode(errno);
            return nullptr;
        }
        // With packet information: wireguard-go reads a descriptor it is handed that way.
        ifreq request{};
        request.ifr_flags = IFF_TUN;
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
            error = windowsCode(errno);
            ::close(fd);
            return nullptr;
        }
        auto backend =
            std::make_unique<WireGuardGoBackend>(name, fd, if_nametoindex(request.ifr_name));
        error = backend->start();
        if (error != 0) {
            return nullptr;
        }
        return backend;
    };
}

}  // namespace tarvo::standins::wgnt
