// The client's connect sequence against loopback listeners that are not SSH servers; sessions
// against a real server are tested with the SSH test peer in tests/.
#include "service/ssh/ssh_tun_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::tunnel {
namespace {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::SocketHandle;

// The system's sockets, with a resolver the test may replace and a count of sockets opened and
// closed.
class CountingSockets final : public platform::Sockets {
  public:
    using Resolver = std::function<int32_t(std::vector<SocketAddress>&)>;
    // When set, it answers both resolveTcp and resolveTcpStoppable. It fills the list and returns
    // the lookup code, where 0 means resolved.
    Resolver resolver;
    // Counts only sockets that openTcp actually created. Tests compare this with closed to show
    // that no socket was left open.
    std::atomic<int> opened{0};
    // Counts every close call, including one on any handle.
    std::atomic<int> closed{0};

    bool startup() override { return real_.startup(); }
    void cleanup() override { real_.cleanup(); }
    int32_t resolveTcp(const std::string& host, uint16_t port,
                       std::vector<SocketAddress>& out) override {
        return resolver ? resolver(out) : real_.resolveTcp(host, port, out);
    }
    platform::LookupEnd resolveTcpStoppable(const std::string& host, uint16_t port,
                                            const std::atomic<bool>& stop, int timeoutMs,
                                            std::vector<SocketAddress>& out,
                                            int32_t& code) override {
        if (!resolver) {
            return real_.resolveTcpStoppable(host, port, stop, timeoutMs, out, code);
        }
        code = resolver(out);
        // With a test resolver, the stop flag and the timeout are ignored, and any nonzero code
        // becomes failed.
        return code == 0 ? platform::LookupEnd::resolved : platform::LookupEnd::failed;
    }
    SocketHandle openTcp(AddressFamily family, int32_t& error) override {
        const SocketHandle s = real_.openTcp(family, error);
        opened += s != platform::kInvalidSocket ? 1 : 0;
        return s;
    }
    bool setNonBlocking(SocketHandle s, int32_t& error) override {
        return real_.setNonBlocking(s, error);
    }
    int32_t connect(SocketHandle s, const SocketAddress& a) override { return real_.connect(s, a); }
    bool pendingError(SocketHandle s, int32_t& value, int32_t& error) override {
        return real_.pendingError(s, value, error);
    }
    int poll(platform::PollEntry* e, size_t n, int timeoutMs, int32_t& error) override {
        return real_.poll(e, n, timeoutMs, error);
    }
    void shutdownBoth(SocketHandle s) override { real_.shutdownBoth(s); }
    void close(SocketHandle s) override {
        ++closed;
        real_.close(s);
    }
    std::unique_ptr<platform::WakeupSignal> createWakeup(int32_t& error) override {
        return real_.createWakeup(error);
    }

  private:
    // The system's sockets, to which every method forwards.
    platform::Sockets& real_ = platform::nativeSockets();
};

// A loopback TCP socket bound to a free port: listening or not, with a backlog the test picks.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // A socket that is bound but not listening refuses connections, which gives a port that fails
    // fast. A listening one with a small backlog is used to keep a connect pending.
    Listener(int family, bool listening, int backlog = 8) {
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        // storage is zeroed, so the port is 0 and the system picks a free one. getsockname then
        // reads back the port it chose.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        if (listening) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
    }
    ~Listener() { ::close(fd); }
};

// Resolves a numeric literal through the real resolver and takes the first result. at() throws
// when there is none.
SocketAddress address(const char* literal, uint16_t port) {
    std::vector<SocketAddress> out;
    EXPECT_EQ(platform::nativeSockets().resolveTcp(literal, port, out), 0);
    return out.at(0);
}

// What one session reported.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> results;
    std::vector<std::string> states;

    // Both callbacks capture this, so the Outcome must outlive the session. Only onResult
    // notifies, because the tests wait only for results.
    SshTunCallbacks callbacks() {
        SshTunCallbacks c;
        c.onResult = [this](const std::string& r) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(r);
            changed.notify_all();
        };
        c.onState = [this](const std::string& s) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(s);
        };
        return c;
    }

    std::string awaitResult() {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting is capped at 30 seconds, so a session that never reports fails the test instead
        // of hanging it.
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return !results.empty(); });
        return results.empty() ? "<no result>" : results[0];
    }
};

SshTunParams paramsFor(uint16_t port, const char* host = "127.0.0.1") {
    // The host defaults to IPv4 loopback. Only the port differs between tests.
    return SshTunParams{host, port, "tarvo-client", "ssh-ed25519 AAAA"};
}

// The error of a refused connection on this system, as the port reports it.
int32_t refusedError(uint16_t port) {
    // Learns the refused error the way the client sees it: a non-blocking connect to the closed
    // port, a wait of up to 5 s for writability, then the socket's pending error. The expected
    // text then matches whatever code this system uses.
    platform::Sockets& sockets = platform::nativeSockets();
    int32_t error = 0;
    platform::OwnedSocket s(sockets, sockets.openTcp(AddressFamily::ipv4, error));
    sockets.setNonBlocking(s.get(), error);
    sockets.connect(s.get(), address("127.0.0.1", port));
    platform::PollEntry entry{s.get(), platform::kPollOut, 0};
    sockets.poll(&entry, 1, 5000, error);
    int32_t pending = 0;
    sockets.pendingError(s.get(), pending, error);
    return pending;
}

TEST(SshTunClientKeys, PublicKeyIsMadeOnDemandKeptAcrossSessionsAndNewAfterDiscard) {
    CountingSockets sockets;
    SshTunClient client(sockets);
    const std::string first = client.publicKey();
    // An Ed25519 public key blob is 4+11 bytes of type name plus 4+32 bytes of key, 51 in all.
    // Base64 makes that 68 characters, and with the 12-character "ssh-ed25519 " prefix the line is
    // 80.
    ASSERT_EQ(first.size(), 80u);
    EXPECT_EQ(first.substr(0, 12), "ssh-ed25519 ");
    EXPECT_EQ(client.publicKey(), first);

    // A session to a non-listening port fails at once. That is enough to show that start and stop
    // leave the pair in place.
    Listener closed(AF_INET, false);
    Outcome outcome;
    ASSERT_TRUE(client.start(paramsFor(closed.port), outcome.callbacks()));
    outcome.awaitResult();
    client.stop();
    EXPECT_EQ(client.publicKey(), first) << "start and stop keep the pair";

    client.discardKeyPair();
    const std::string second = client.publicKey();
    EXPECT_EQ(second.size(), 80u);
    EXPECT_NE(second, first);
}

TEST(SshTunClientConnect, FailuresBeforeSshNameTheLastAttempt) {
    Listener closed4(AF_INET, false);
    Listener closed6(AF_INET6, false);
    const std::string refused = "connect refused err=" + std::to_string(refusedError(closed4.port));
    struct Case {
        const char* name;
        CountingSockets::Resolver resolver;
        std::function<bool(SocketHandle)> protect;
        std::string result;
    };
    const Case cases[] = {
        {"name resolution fails", [](auto&) { return -2; }, nullptr,
         "SSH TCP connection failed: getaddrinfo failed rc=-2"},
        {"nothing to try", [](auto&) { return 0; }, nullptr, "SSH TCP connection failed"},
        {"refused", nullptr, nullptr, "SSH TCP connection failed: ipv4 " + refused},
        {"the socket is not protected", nullptr, [](SocketHandle) { return false; },
         "SSH TCP connection failed: ipv4 protectSocket rejected"},
        {"IPv6 then IPv4: the IPv4 attempt's text replaces the IPv6 one",
         [&](std::vector<SocketAddress>& out) {
             // Two addresses, each refused. The reported text comes only from the last attempt,
             // whatever its family.
             out = {address("::1", closed6.port), address("127.0.0.1", closed4.port)};
             return 0;
         },
         nullptr, "SSH TCP connection failed: ipv4 " + refused},
        {"IPv4 then IPv6: the IPv6 attempt's text is the last",
         [&](std::vector<SocketAddress>& out) {
             out = {address("127.0.0.1", closed4.port), address("::1", closed6.port)};
             return 0;
         },
         nullptr, "SSH TCP connection failed: ipv6 " + refused},
    };
    for (const Case& c : cases) {
        CountingSockets sockets;
        sockets.resolver = c.resolver;
        SshTunClient client(sockets);
        Outcome outcome;
        SshTunCallbacks callbacks = outcome.callbacks();
        callbacks.protectSocket = c.protect;
        // Every case passes closed4.port. When a resolver is set, it supplies the addresses and
        // the port goes unused.
        ASSERT_TRUE(client.start(paramsFor(closed4.port), callbacks));
        EXPECT_EQ(outcome.awaitResult(), c.result) << c.name;
        client.stop();
        EXPECT_EQ(outcome.results.size(), 1u) << c.name;
        // A connect that never succeeds reports one result, no state, and no phase timings.
        EXPECT_TRUE(outcome.states.empty()) << c.name << ": a failed connect reports no state";
        EXPECT_EQ(sockets.opened, sockets.closed) << c.name;
        EXPECT_EQ(client.phaseTimings(), "") << c.name;
    }
}

TEST(SshTunClientConnect, AStopBeforeAnyAttemptFailsWithoutDetail) {
    CountingSockets sockets;
    SshTunClient client(sockets);
    Listener listener(AF_INET, true);
    // The stop happens inside the lookup, on the session thread. The client must then give up
    // before opening any socket, so opened stays 0.
    sockets.resolver = [&](std::vector<SocketAddress>& out) {
        client.stop();  // on the session thread: does not wait for itself
        out = {address("127.0.0.1", listener.port)};
        return 0;
    };
    Outcome outcome;
    ASSERT_TRUE(client.start(paramsFor(listener.port), outcome.callbacks()));
    EXPECT_EQ(outcome.awaitResult(), "SSH TCP connection failed");
    client.stop();
    EXPECT_EQ(sockets.opened, 0);
}

// A listener whose backlog is full: the kernel drops further connection requests, so a
// connect stays pending.
struct FullBacklog {
    // With a backlog of 0 and the filler connection already queued, the listener answers no
    // further connection request, and the client's connect stays pending.
    Listener listener{AF_INET, true, 0};
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    FullBacklog() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.port);
        EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~FullBacklog() { ::close(filler); }
};

TEST(SshTunClientConnect, APendingConnectTimesOutAfterFourSeconds) {
    FullBacklog server;
    CountingSockets sockets;
    SshTunClient client(sockets);
    Outcome outcome;
    ASSERT_TRUE(client.start(paramsFor(server.listener.port), outcome.callbacks()));
    // The client's 4000 ms connect limit ends the session well inside awaitResult's 30-second
    // wait.
    EXPECT_EQ(outcome.awaitResult(),
              "SSH TCP connection failed: ipv4 connect timed out after 4000ms");
    client.stop();
    // The single attempt opens one socket and closes it after the timeout.
    EXPECT_EQ(sockets.opened, 1);
    EXPECT_EQ(sockets.closed, 1);
}

TEST(SshTunClientConnect, StopAbortsAPendingConnect) {
    FullBacklog server;
    CountingSockets sockets;
    SshTunClient client(sockets);
    Outcome outcome;
    std::promise<void> attempting;
    SshTunCallbacks callbacks = outcome.callbacks();
    // The client calls protectSocket once its socket exists. Fulfilling the promise there lets the
    // test stop it during the pending connect.
    callbacks.protectSocket = [&](SocketHandle) {
        attempting.set_value();
        return true;
    };
    ASSERT_TRUE(client.start(paramsFor(server.listener.port), callbacks));
    attempting.get_future().wait();
    client.stop();
    // stop called from the test thread waits for the session thread. The results are therefore
    // final here without awaitResult.
    EXPECT_EQ(outcome.results,
              std::vector<std::string>{"SSH TCP connection failed: ipv4 connect aborted by stop"});
    EXPECT_EQ(sockets.opened, sockets.closed);
}

// Accepts one connection and reads the client's SSH banner; then keeps the connection without
// a word, or answers it with `reply` and closes.
struct SilentServer {
    Listener listener{AF_INET, true};
    std::promise<int> accepted;
    std::thread thread;
    explicit SilentServer(std::string reply = "") {
        // The client speaks first, so the server reads its banner byte by byte up to the first
        // newline and checks the SSH-2.0- prefix.
        thread = std::thread([this, reply] {
            const int fd = accept(listener.fd, nullptr, nullptr);
            std::string banner;
            char c = 0;
            while (banner.find('\n') == std::string::npos && read(fd, &c, 1) == 1) {
                banner.push_back(c);
            }
            EXPECT_EQ(banner.rfind("SSH-2.0-", 0), 0u) << banner;
            if (!reply.empty()) {
                // The reply is written and the connection closed at once. -1 tells the test that
                // no connection is held open.
                [[maybe_unused]] ssize_t n = write(fd, reply.data(), reply.size());
                ::close(fd);
                accepted.set_value(-1);
                return;
            }
            // The test receives the descriptor and closes it only after stop, so the server stays
            // silent for the whole handshake.
            accepted.set_value(fd);
        });
    }
    // Joining waits for the accept. A test that never connects to this server would block here.
    ~SilentServer() { thread.join(); }
};

TEST(SshTunClientHandshake, StopWhileTheServerIsSilentAbortsTheHandshake) {
    SilentServer server;
    CountingSockets sockets;
    SshTunClient client(sockets);
    Outcome outcome;
    ASSERT_TRUE(client.start(paramsFor(server.listener.port), outcome.callbacks()));
    // Once the server has read the banner, the client is inside the SSH handshake. The stop that
    // follows therefore hits that phase and not the connect.
    const int connection = server.accepted.get_future().get();
    client.stop();
    ::close(connection);
    EXPECT_EQ(outcome.results, std::vector<std::string>{"SSH handshake aborted by stop"});
    EXPECT_TRUE(outcome.states.empty());
    EXPECT_EQ(sockets.opened, sockets.closed);
    // The TCP phase was measured, the SSH ones were not reached.
    EXPECT_EQ(client.phaseTimings().rfind("tcp=", 0), 0u);
    EXPECT_EQ(client.phaseTimings().find(' '), std::string::npos);
}

TEST(SshTunClientHandshake, AServerThatIsNotSshFailsTheHandshakeWithLibssh2sCode) {
    // A plain HTTP answer instead of an SSH banner. libssh2's negative error code appears in the
    // result.
    SilentServer server("HTTP/1.0 400 Bad Request\r\n\r\n");
    CountingSockets sockets;
    SshTunClient client(sockets);
    Outcome outcome;
    ASSERT_TRUE(client.start(paramsFor(server.listener.port), outcome.callbacks()));
    const std::string result = outcome.awaitResult();
    client.stop();
    EXPECT_EQ(result.rfind("SSH handshake failed: code=-", 0), 0u) << result;
    EXPECT_EQ(sockets.opened, sockets.closed);
}

TEST(SshTunClientSession, ASessionThatCannotBeFreedIsLogged) {
    struct Case {
        std::vector<int> results;  // of each free, in order
        int shutdowns;
        bool logged;
    };
    // Each list gives the results of successive free calls, with a shutdown expected between each
    // repeated -37. After four -37 results and three shutdowns freeSession gives up and logs. Any
    // other nonzero result is logged at once, without a shutdown.
    const Case cases[] = {
        {{0}, 0, false},
        {{-37, -37, 0}, 2, false},
        {{-37, -37, -37, -37}, 3, true},
        {{-1}, 0, true},
    };
    for (const Case& c : cases) {
        size_t next = 0;
        int shutdowns = 0;
        std::vector<std::string> lines;
        // The Logger is built from a lambda that receives each line.
        const int rc = freeSession([&] { return c.results.at(next++); }, [&] { ++shutdowns; },
                                   [&](const std::string& line) { lines.push_back(line); });
        // freeSession returns the result of its last free attempt.
        EXPECT_EQ(rc, c.results.back());
        EXPECT_EQ(next, c.results.size());
        EXPECT_EQ(shutdowns, c.shutdowns);
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "ssh client: session not freed, its memory is left behind rc=" +
                                 std::to_string(rc)});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

}  // namespace
}  // namespace tarvo::tunnel
