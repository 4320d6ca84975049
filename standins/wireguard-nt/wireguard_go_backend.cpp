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

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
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
// A control exchange answers in microseconds; a stopped or wedged wireguard-go fails the call
// after this rather than holding the caller (the engine's lock and the client's request).
constexpr int kExchangeMs = 1000;

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorTimeout = 1460;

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
            return kErrorAccessDenied;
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

void wipe(void* data, size_t size) {
    auto* p = static_cast<volatile char*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// Protocol text that may carry keys in hex: it grows into a fresh buffer and wipes the old one,
// and wipes itself when it goes, so no copy of a key is left in freed memory.
class SecretText {
  public:
    SecretText() { text_.reserve(1024); }
    ~SecretText() { wipe(text_.data(), text_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void append(std::string_view part) {
        if (text_.size() + part.size() > text_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(text_.capacity() * 2, text_.size() + part.size()));
            bigger.append(text_);
            wipe(text_.data(), text_.size());
            text_.swap(bigger);
        }
        text_.append(part);
    }
    void appendHex(const std::array<uint8_t, 32>& key) {
        static constexpr char kDigits[] = "0123456789abcdef";
        char digits[64];
        for (size_t i = 0; i < key.size(); ++i) {
            digits[2 * i] = kDigits[key[i] >> 4];
            digits[2 * i + 1] = kDigits[key[i] & 15];
        }
        append(std::string_view(digits, sizeof digits));
        wipe(digits, sizeof digits);
    }
    std::string_view view() const { return text_; }
    bool endsWithEmptyLine() const {
        return text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\n\n") == 0;
    }

  private:
    std::string text_;
};

bool unhex(std::string_view text, std::array<uint8_t, 32>& key) {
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

template <typename T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// SOCKADDR_INET: family (as the host stores it) at 0, port in network order at 2; IPv4 address
// at 4; IPv6 flow info at 4, address at 8 and scope id (host order) at 24.
uint16_t endpointFamily(const std::array<uint8_t, 28>& e) {
    uint16_t family = 0;
    std::memcpy(&family, e.data(), 2);
    return family;
}

uint32_t scopeId(const std::array<uint8_t, 28>& e) {
    uint32_t scope = 0;
    std::memcpy(&scope, e.data() + 24, 4);
    return scope;
}

// "a.b.c.d:port", or "[v6%scope]:port" with the scope id as the zone; empty for other families.
std::string endpointText(const std::array<uint8_t, 28>& e) {
    const uint16_t family = endpointFamily(e);
    const unsigned port = (unsigned{e[2]} << 8) | e[3];
    char address[INET6_ADDRSTRLEN] = {};
    if (family == kAfInet) {
        inet_ntop(AF_INET, e.data() + 4, address, sizeof address);
        return std::string(address) + ":" + std::to_string(port);
    }
    if (family == kAfInet6) {
        inet_ntop(AF_INET6, e.data() + 8, address, sizeof address);
        const uint32_t scope = scopeId(e);
        return "[" + std::string(address) + (scope != 0 ? "%" + std::to_string(scope) : "") +
               "]:" + std::to_string(port);
    }
    return {};
}

bool parseEndpoint(std::string_view text, std::array<uint8_t, 28>& e) {
    e.fill(0);
    const size_t colon = text.rfind(':');
    uint16_t port = 0;
    if (colon == std::string_view::npos || !number(text.substr(colon + 1), port)) {
        return false;
    }
    e[2] = static_cast<uint8_t>(port >> 8);
    e[3] = static_cast<uint8_t>(port);
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        uint32_t scope = 0;
        const size_t percent = host.find('%');
        if (percent != std::string_view::npos) {
            // Zones by name are not ours to map; only the numeric form this side writes.
            if (!number(host.substr(percent + 1), scope)) {
                return false;
            }
            host = host.substr(0, percent);
        }
        std::memcpy(e.data(), &kAfInet6, 2);
        std::memcpy(e.data() + 24, &scope, 4);
        return inet_pton(AF_INET6, std::string(host).c_str(), e.data() + 8) == 1;
    }
    std::memcpy(e.data(), &kAfInet, 2);
    return inet_pton(AF_INET, std::string(host).c_str(), e.data() + 4) == 1;
}

// `reported` is `given` as far as the text protocol tells: it carries no IPv6 flow info, and
// wireguard-go takes the zone but does not echo it.
bool sameEndpoint(const std::array<uint8_t, 28>& reported, const std::array<uint8_t, 28>& given) {
    if (endpointFamily(reported) != endpointFamily(given) ||
        std::memcmp(reported.data(), given.data(), 4) != 0) {
        return false;
    }
    if (endpointFamily(reported) == kAfInet) {
        return std::memcmp(reported.data() + 4, given.data() + 4, 4) == 0;
    }
    return std::memcmp(reported.data() + 8, given.data() + 8, 16) == 0 &&
           (scopeId(reported) == 0 || scopeId(reported) == scopeId(given));
}

std::string allowedIpText(const AllowedIp& ip) {
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.family == kAfInet ? AF_INET : AF_INET6, ip.address.data(), address,
              sizeof address);
    return std::string(address) + "/" + std::to_string(ip.cidr);
}

bool parseAllowedIp(std::string_view text, AllowedIp& ip) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos || !number(text.substr(slash + 1), ip.cidr)) {
        return false;
    }
    const std::string host(text.substr(0, slash));
    if (host.find(':') != std::string::npos) {
        ip.family = kAfInet6;
        return inet_pton(AF_INET6, host.c_str(), ip.address.data()) == 1;
    }
    ip.family = kAfInet;
    return inet_pton(AF_INET, host.c_str(), ip.address.data()) == 1;
}

int64_t millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

// Waits for `events` on `fd` until the deadline; false when it passed or the wait failed.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const int64_t left = millisecondsLeft(deadline);
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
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
        // Only the socket our child made, and only once nothing answers on it: wireguard-go
        // removes it on a clean exit, and a path that answers belongs to another process.
        if (ownSocket_ && connectUapi(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(kExchangeMs)) == kNoAnswer) {
            unlink(socketPath().c_str());
        }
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
        // Ready once our child answers on its control socket. Another process answering on
        // that path (a wireguard-go of the same name sharing /run) makes our child fail to
        // listen: the name is taken.
        bool taken = false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!alive()) {
                return taken ? kErrorAlreadyExists : kErrorGenFailure;
            }
            SecretText reply;
            if (exchange("get=1\n\n", reply, &taken) == kErrorSuccess) {
                return kErrorSuccess;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return taken ? kErrorAlreadyExists : kErrorGenFailure;
    }

    uint64_t luid() const override { return index_; }

    bool alive() override {
        if (pid_ > 0 && reap(0)) {
            lost_ = true;
        }
        return !lost_;
    }

    uint32_t set(const Config& update) override {
        SecretText request;
        request.append("set=1\n");
        if ((update.flags & kInterfaceHasPrivateKey) != 0) {
            request.append("private_key=");
            request.appendHex(update.privateKey);
            request.append("\n");
        }
        if ((update.flags & kInterfaceHasListenPort) != 0) {
            request.append("listen_port=" + std::to_string(update.listenPort) + "\n");
        }
        if ((update.flags & kInterfaceReplacePeers) != 0) {
            request.append("replace_peers=true\n");
        }
        for (const Peer& peer : update.peers) {
            if ((peer.flags & kPeerHasPublicKey) == 0) {
                return kErrorInvalidParameter;
            }
            request.append("public_key=");
            request.appendHex(peer.publicKey);
            request.append("\n");
            if ((peer.flags & kPeerRemove) != 0) {
                request.append("remove=true\n");
                continue;
            }
            if ((peer.flags & kPeerUpdate) != 0) {
                request.append("update_only=true\n");
            }
            if ((peer.flags & kPeerHasPresharedKey) != 0) {
                request.append("preshared_key=");
                request.appendHex(peer.presharedKey);
                request.append("\n");
            }
            if ((peer.flags & kPeerHasEndpoint) != 0) {
                const std::string endpoint = endpointText(peer.endpoint);
                if (endpoint.empty()) {
                    return kErrorInvalidParameter;
                }
                request.append("endpoint=" + endpoint + "\n");
            }
            if ((peer.flags & kPeerHasPersistentKeepalive) != 0) {
                request.append("persistent_keepalive_interval=" +
                               std::to_string(peer.persistentKeepalive) + "\n");
            }
            if ((peer.flags & kPeerReplaceAllowedIps) != 0) {
                request.append("replace_allowed_ips=true\n");
            }
            for (const AllowedIp& ip : peer.allowedIps) {
                request.append("allowed_ip=" + allowedIpText(ip) + "\n");
            }
        }
        request.append("\n");
        SecretText reply;
        if (const uint32_t error = exchange(request.view(), reply)) {
            return error;
        }
        if (reply.view().rfind("errno=0\n", 0) != 0) {
            return kErrorInvalidParameter;
        }
        rememberEndpoints(update);
        return kErrorSuccess;
    }

    uint32_t get(Config& out) override {
        SecretText reply;
        if (const uint32_t error = exchange("get=1\n\n", reply)) {
            return error;
        }
        out = Config{};
        bool ok = false;
        Peer* peer = nullptr;
        uint64_t handshakeSeconds = 0;
        std::string_view rest = reply.view();
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            if (key == "errno") {
                ok = value == "0";
            } else if (key == "private_key") {
                if (unhex(value, out.privateKey)) {
                    out.flags |= kInterfaceHasPrivateKey;
                }
            } else if (key == "listen_port") {
                if (number(value, out.listenPort)) {
                    out.flags |= kInterfaceHasListenPort;
                }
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
                if (number(value, peer->persistentKeepalive)) {
                    peer->flags |= kPeerHasPersistentKeepalive;
                }
            } else if (key == "tx_bytes") {
                number(value, peer->txBytes);
            } else if (key == "rx_bytes") {
                number(value, peer->rxBytes);
            } else if (key == "last_handshake_time_sec") {
                number(value, handshakeSeconds);
            } else if (key == "last_handshake_time_nsec") {
                uint64_t nanoseconds = 0;
                number(value, nanoseconds);
                peer->lastHandshake =
                    handshakeSeconds == 0
                        ? 0
                        : (handshakeSeconds + kEpochDelta) * 10000000ULL + nanoseconds / 100;
            } else if (key == "allowed_ip") {
                AllowedIp ip;
                if (parseAllowedIp(value, ip)) {
                    peer->allowedIps.push_back(ip);
                }
            }
        }
        // The driver hands back the endpoint it was given, flow info included; the text
        // protocol drops that, so the copy set here stands in while the endpoint is unchanged.
        for (Peer& p : out.peers) {
            auto given = endpoints_.find(p.publicKey);
            if ((p.flags & kPeerHasEndpoint) != 0 && given != endpoints_.end() &&
                sameEndpoint(p.endpoint, given->second)) {
                p.endpoint = given->second;
            }
        }
        return ok ? kErrorSuccess : kErrorGenFailure;
    }

    uint32_t setUp(bool up) override {
        if (!alive()) {
            return kErrorDeviceRemoved;
        }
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
    // Nothing listens on the control socket path (besides the Windows codes).
    static constexpr uint32_t kNoAnswer = 0xFFFF0001;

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

    void rememberEndpoints(const Config& update) {
        if ((update.flags & kInterfaceReplacePeers) != 0) {
            endpoints_.clear();
        }
        for (const Peer& peer : update.peers) {
            if ((peer.flags & kPeerRemove) != 0) {
                endpoints_.erase(peer.publicKey);
            } else if ((peer.flags & kPeerHasEndpoint) != 0) {
                endpoints_[peer.publicKey] = peer.endpoint;
            }
        }
    }

    // A socket connected to the control socket, or kNoAnswer when nothing listens there.
    // Returns the descriptor through `fd` on success.
    uint32_t connectUapi(std::chrono::steady_clock::time_point deadline, int* fd = nullptr) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            return windowsCode(errno);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        int error = 0;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
            // A full backlog: wait for room as long as the exchange may take.
            if (error == EAGAIN && waitFor(s, POLLOUT, deadline)) {
                error = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                            ? 0
                            : errno;
            }
        }
        if (error != 0) {
            ::close(s);
            return error == ENOENT || error == ECONNREFUSED ? kNoAnswer : windowsCode(error);
        }
        if (fd != nullptr) {
            *fd = s;
        } else {
            ::close(s);
        }
        return kErrorSuccess;
    }

    // One request and its whole reply, which ends with an empty line, from our own child only
    // (`foreign` is set when another process answered), within kExchangeMs: a stopped
    // wireguard-go fails the call instead of holding its caller.
    uint32_t exchange(std::string_view request, SecretText& reply, bool* foreign = nullptr) {
        if (!alive()) {
            return kErrorDeviceRemoved;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
        int s = -1;
        const uint32_t connected = connectUapi(deadline, &s);
        if (connected == kNoAnswer) {
            return kErrorGenFailure;
        }
        if (connected != kErrorSuccess) {
            return connected;
        }
        // The listener's credentials, taken when it listened: whoever answers must be our child.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != pid_) {
            ::close(s);
            if (foreign != nullptr) {
                *foreign = true;
            }
            return kErrorAccessDenied;
        }
        ownSocket_ = true;
        uint32_t result = kErrorSuccess;
        size_t sent = 0;
        while (sent < request.size() && result == kErrorSuccess) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                result = waitFor(s, POLLOUT, deadline) ? kErrorSuccess : kErrorTimeout;
            } else if (!(n < 0 && errno == EINTR)) {
                result = kErrorGenFailure;
            }
        }
        char buffer[4096];
        while (result == kErrorSuccess && !reply.endsWithEmptyLine()) {
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n > 0) {
                reply.append(std::string_view(buffer, static_cast<size_t>(n)));
            } else if (n < 0 && errno == EAGAIN) {
                result = waitFor(s, POLLIN, deadline) ? kErrorSuccess : kErrorTimeout;
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        wipe(buffer, sizeof buffer);
        ::close(s);
        if (result != kErrorSuccess) {
            return result;
        }
        return reply.view().find("errno=") != std::string_view::npos ? kErrorSuccess
                                                                     : kErrorGenFailure;
    }

    std::string name_;
    int tunFd_;
    unsigned index_;
    pid_t pid_ = -1;
    bool lost_ = false;       // the child ended while the adapter was open
    bool ownSocket_ = false;  // our child answered on the socket path
    std::map<std::array<uint8_t, 32>, std::array<uint8_t, 28>> endpoints_;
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
