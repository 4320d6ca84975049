/*
 * Exercises SshEngine against simulated platform pieces: a fake Wintun module reached through
 * simulated libraries, a simulated IP stack with one Ethernet interface that holds the default
 * route, a simulated firewall, an in-memory registry and ScriptedClient in place of the SSH
 * session. Each test drives start, stop, restartSession and reapplyNetwork from the test thread,
 * then plays the session's part through ScriptedClient's connect, fail or breakWith. Afterwards it
 * reads back routes, firewall rules, log lines, and the failures and connects that the engine's
 * callbacks recorded. The fixture's clock only advances a counter, so no wait inside network
 * configuration sleeps. TearDown destroys the engine before checking that no adapter is left open.
 */
#include "service/ssh/ssh_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/logging/log_recorder.h"
#include "service/ssh/fake_wintun.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/sim/sim_firewall.h"
#include "tarvo/platform/sim/sim_ip_stack.h"

namespace tarvo::tunnel {
namespace {

using namespace fake_wintun;
using platform::sim::SimIpStack;
using Op = SimIpStack::Op;

constexpr uint64_t kTunnelLuid = 100;
constexpr uint64_t kEthernetLuid = 1;

// A client that behaves as the real one does towards its owner, driven by the test: a started
// session connects or fails when the test says so; stop ends a connecting session with its
// "aborted by stop" text and a connected one with "stopped"; start zeroes the counters.
class ScriptedClient final : public SshSessionClient {
  public:
    // connecting becomes connected only through connect(). stop() ends each phase differently, and
    // idle reports nothing.
    enum class Phase { idle, connecting, connected };

    // The stop() comes first, so a running session ends and reports through the callbacks it was
    // given before they are replaced. starts counts refused calls too. With failDuringStart, the
    // failure reaches the new callbacks before start returns true, so the owner hears of it while
    // still inside its own start.
    bool start(const SshTunParams& params, const SshTunCallbacks& callbacks) override {
        stop();
        ++starts;
        if (!startResult) {
            return false;
        }
        this->params = params;
        this->callbacks = callbacks;
        phase = Phase::connecting;
        rx = 0;
        tx = 0;
        if (failDuringStart) {
            fail("SSH TCP connection failed: ipv4 connect refused");
        }
        return true;
    }
    // Counts every call, idle ones included.
    void stop() override {
        ++stops;
        if (phase == Phase::connecting) {
            fail("SSH TCP connection failed: ipv4 connect aborted by stop");
        } else if (phase == Phase::connected) {
            phase = Phase::idle;
            callbacks.onState("stopped");
        }
    }
    // Raising keyGeneration changes publicKey(), which lets a test tell that the engine's shutdown
    // dropped the key pair.
    void discardKeyPair() override {
        stop();
        ++keyGeneration;
    }
    std::string publicKey() override { return "ssh-ed25519 KEY" + std::to_string(keyGeneration); }
    std::string phaseTimings() const override { return timings; }
    // onRxRead runs inside the engine's own read of the count, so a test can act at exactly the
    // moment the engine banks it.
    uint64_t rxBytes() const override {
        if (onRxRead) {
            onRxRead();
        }
        return rx;
    }
    uint64_t txBytes() const override { return tx; }
    // Called from the adapter's reading thread, so the list is guarded and tests read it under the
    // same mutex.
    void enqueuePacket(const uint8_t* packet, size_t size) override {
        std::lock_guard lock(mutex);
        enqueued.emplace_back(packet, packet + size);
    }
    // As the system's resolver: a literal is itself, a name what `names` holds for it, and
    // any other name fails with the resolver's "not known" code.
    bool resolveEndpoint(const std::string& host, uint16_t port, const std::atomic<bool>&,
                         std::vector<platform::SocketAddress>& out, std::string& error) override {
        lookedUp.push_back(host);
        platform::IpAddress literal;
        std::vector<std::string> found;
        if (platform::parseIpAddress(host, literal)) {
            found.push_back(host);
        } else if (const auto entry = names.find(host); entry != names.end()) {
            found = entry->second;
        } else {
            error = "getaddrinfo failed rc=-2";
            return false;
        }
        for (const auto& text : found) {
            // Catches a malformed address in a test's own `names` data.
            EXPECT_TRUE(platform::parseIpAddress(text, literal)) << text;
            platform::SocketAddress address;
            address.family = literal.family;
            address.address = literal.bytes;
            address.port = port;
            out.push_back(address);
        }
        return true;
    }

    // State first, then an empty result. The tests read that pair as a successful connect: a
    // connect report and no failure.
    void connect() {
        phase = Phase::connected;
        callbacks.onState("connected");
        callbacks.onResult("");
    }
    void fail(const std::string& text) {
        phase = Phase::idle;
        callbacks.onResult(text);
    }
    // A connected session that breaks: its failure word, then "stopped". The engine is expected to
    // report only the word.
    void breakWith(const std::string& word) {
        phase = Phase::idle;
        callbacks.onState(word);
        callbacks.onState("stopped");
    }

    // With false, start refuses after its stop() and leaves params and callbacks from the previous
    // session.
    bool startResult = true;
    bool failDuringStart = false;
    Phase phase = Phase::idle;
    SshTunParams params;
    SshTunCallbacks callbacks;
    int starts = 0;
    int stops = 0;
    int keyGeneration = 1;
    std::string timings = "tcp=1ms kex=2ms auth=3ms channel=4ms";
    uint64_t rx = 0;
    uint64_t tx = 0;
    std::mutex mutex;
    std::vector<Packet> enqueued;
    std::function<void()> onRxRead;
    // Host name to the addresses it resolves to. A name missing here fails the lookup.
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> lookedUp;
};

// Defaulted equality and a printer, so EXPECT_EQ on vectors of failures shows readable
// differences.
struct Failure {
    uint64_t session;
    std::string text;
    bool operator==(const Failure&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Failure& f) {
        return out << "{" << f.session << ", " << f.text << "}";
    }
};

class SshEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the engine exists and cleared in TearDown only after the engine is gone.
        fake = &wintun_;
        wintun_.luid = kTunnelLuid;
        libraries_.add(u"wintun.dll", wintunModule());
        // The tunnel interface is known to the stack before the adapter is created, so the
        // adapter's LUID resolves to a real interface.
        stack_.addInterface(kTunnelLuid, 7, platform::kIfTypePropVirtual, platform::kIfOperStatusUp,
                            65535);
        stack_.addInterface(kEthernetLuid, 3);
        stack_.addAddress(kEthernetLuid, "192.168.1.10", 24);
        stack_.addRoute(kEthernetLuid, "192.168.1.0", 24, "0.0.0.0", 256);
        stack_.addRoute(kEthernetLuid, "0.0.0.0", 0, "192.168.1.1", 25);

        // Ownership moves into the engine, and client_ stays as a raw pointer. That pointer is
        // valid only while engine_ lives.
        auto client = std::make_unique<ScriptedClient>();
        client_ = client.get();
        // Each clock reading adds 1 ms and each wait adds its own length: a 50 ms wait adds 50000.
        // No change journal is given.
        engine_.emplace(
            log_.logger(),
            SshEnginePorts{libraries_, stack_, registry_,
                           NetCfgClock{[this] { return nowMicros_ += 1000; },
                                       [this](uint32_t ms) { nowMicros_ += ms * 1000; }},
                           std::move(client), nullptr, &firewall_});
        // Both callbacks are set before the first start, as the engine requires, and record in
        // arrival order.
        engine_->setCallbacks(
            [this](uint64_t session, const std::string& text) {
                failures_.push_back({session, text});
            },
            [this](uint64_t session) { connected_.push_back(session); });
    }
    void TearDown() override {
        // Resetting first runs the engine's destructor while the fake Wintun is still reachable.
        // The check after it shows that destruction closes any adapter a test left running.
        engine_.reset();
        EXPECT_EQ(wintun_.adaptersOpen, 0);
        fake = nullptr;
    }

    // A literal IPv4 host on port 2222 with no manager addresses unless a test gives them.
    static SshSessionConfig config(const std::string& host = "203.0.113.5",
                                   std::vector<std::string> managers = {}) {
        SshSessionConfig c;
        c.host = host;
        c.port = 2222;
        c.user = "tunnel";
        c.hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA";
        c.managerIps = std::move(managers);
        return c;
    }
    // The default 10/8 route is far under half of IPv4, so it makes a split tunnel with no leak
    // protection.
    static AdapterNetworkSettings settings(std::vector<RoutePrefix> routes = {{"10.0.0.0", 8}}) {
        AdapterNetworkSettings s;
        s.address = "10.8.0.2";
        s.prefixLength = 24;
        s.routes = std::move(routes);
        s.mtu = 1400;
        return s;
    }
    bool start(const SshSessionConfig& c = config(), const AdapterNetworkSettings& s = settings(),
               uint64_t session = 1) {
        return engine_->start(c, s, u"corvel_client", session);
    }

    // The /32 routes over the Ethernet interface, as destinations.
    std::vector<std::string> bypasses() {
        std::vector<std::string> out;
        for (const auto& r : stack_.routes()) {
            if (r.interfaceLuid.value == kEthernetLuid && r.prefixLength == 32) {
                out.push_back(platform::formatIpv4(r.destination));
            }
        }
        return out;
    }
    // Routes plus addresses on the tunnel interface. Zero means the engine's network configuration
    // left nothing behind.
    size_t tunnelRows() {
        size_t n = 0;
        for (const auto& r : stack_.routes()) {
            n += r.interfaceLuid.value == kTunnelLuid;
        }
        for (const auto& a : stack_.addresses()) {
            n += a.interfaceLuid.value == kTunnelLuid;
        }
        return n;
    }

    FakeWintun wintun_;
    SimDynamicLibraries libraries_;
    SimIpStack stack_;
    platform::MemoryRegistry registry_;
    platform::sim::SimFirewall firewall_;
    uint64_t nowMicros_ = 0;
    LogRecorder log_;
    ScriptedClient* client_ = nullptr;
    std::optional<SshEngine> engine_;
    std::vector<Failure> failures_;
    std::vector<uint64_t> connected_;
};

TEST_F(SshEngineTest, StartBringsUpAdapterNetworkAndSessionAndWiresPackets) {
    ASSERT_TRUE(start());
    EXPECT_EQ(wintun_.name, u"corvel_client");
    EXPECT_EQ(wintun_.tunnelType, u"Corvel");
    EXPECT_TRUE(engine_->hasSession());
    platform::Luid luid;
    ASSERT_TRUE(engine_->adapterLuid(luid));
    EXPECT_EQ(luid.value, kTunnelLuid);
    EXPECT_GT(tunnelRows(), 0u);  // address and the 10/8 route
    EXPECT_EQ(client_->params.host, "203.0.113.5");
    EXPECT_EQ(client_->params.port, 2222);
    EXPECT_EQ(client_->params.user, "tunnel");
    EXPECT_EQ(client_->params.hostKey, config().hostKey);
    // The engine must hand the client a protectSocket callback, and with this socket it answers
    // true.
    EXPECT_TRUE(client_->callbacks.protectSocket(platform::kInvalidSocket));

    // Adapter to client, and client to adapter.
    Packet outbound(40, 7);
    // 0x45 opens an IPv4 header with no options, so the packet looks like IPv4 traffic to whatever
    // reads it.
    outbound[0] = 0x45;
    wintun_.push(outbound);
    // The adapter is read on its own thread, so the test polls instead of checking at once.
    ASSERT_TRUE(wintun_.waitUntil([&] {
        std::lock_guard lock(client_->mutex);
        return !client_->enqueued.empty();
    }));
    {
        std::lock_guard lock(client_->mutex);
        EXPECT_EQ(client_->enqueued, std::vector<Packet>{outbound});
    }
    // The client-to-adapter direction is synchronous: the write is visible as soon as onPacket
    // returns.
    client_->callbacks.onPacket(Packet{0x45, 9, 9});
    EXPECT_EQ(wintun_.sent, std::vector<Packet>{Packet({0x45, 9, 9})});

    client_->connect();
    EXPECT_EQ(connected_, std::vector<uint64_t>{1});
    EXPECT_EQ(log_.count("ssh engine: core state=connected"), 1);
    EXPECT_EQ(log_.count("ssh engine: handshake tcp=1ms kex=2ms auth=3ms channel=4ms"), 1);
    EXPECT_EQ(log_.count("ssh engine: core connected"), 1);
    EXPECT_TRUE(failures_.empty());

    // The connected client answers stop with "stopped", and the engine must treat that as its own
    // doing.
    engine_->stop();
    EXPECT_FALSE(engine_->hasSession());
    EXPECT_FALSE(engine_->adapterLuid(luid));
    EXPECT_EQ(wintun_.adaptersOpen, 0);
    EXPECT_EQ(tunnelRows(), 0u);
    EXPECT_TRUE(failures_.empty()) << "a stopped session reports nothing";
}

// Two /1 routes together cover all of IPv4, which is a full tunnel by the engine's "half or more"
// rule. The DNS server is carried into the blocking rules.
AdapterNetworkSettings fullTunnel() {
    AdapterNetworkSettings s;
    s.address = "10.8.0.2";
    s.prefixLength = 24;
    s.routes = {{"0.0.0.0", 1}, {"128.0.0.0", 1}};
    s.dnsServers = {"10.8.0.53"};
    s.mtu = 1400;
    return s;
}

// One TCP exception for the endpoint on port 2222, the manager as a bypass target and the tunnel's
// DNS server. The endpoint is parsed, so an IPv4 or IPv6 text both work.
platform::LeakRules expectedRules(const std::string& endpoint) {
    platform::LeakRules r;
    r.tunnel = platform::Luid{kTunnelLuid};
    platform::FirewallEndpoint e;
    EXPECT_TRUE(platform::parseIpAddress(endpoint, e.address));
    e.protocol = platform::IpProtocol::tcp;
    e.port = 2222;
    r.endpoints = {e};
    platform::IpAddress a;
    EXPECT_TRUE(platform::parseIpAddress("198.51.100.9", a));
    r.bypassTargets = {a};
    EXPECT_TRUE(platform::parseIpAddress("10.8.0.53", a));
    r.dnsServers = {a};
    return r;
}

TEST_F(SshEngineTest, AFullTunnelHoldsTheBlockingRulesAndTheyFollowItsChanges) {
    ASSERT_TRUE(start(config("203.0.113.5", {"198.51.100.9"})));
    EXPECT_FALSE(firewall_.installed()) << "a split tunnel changes nothing";
    EXPECT_FALSE(engine_->leakProtectionOn());
    engine_->stop();

    const auto managers = std::vector<std::string>{"198.51.100.9"};
    ASSERT_TRUE(start(config("203.0.113.5", managers), fullTunnel()));
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.5"));
    EXPECT_TRUE(engine_->leakProtectionOn());
    // Narrowed to a split tunnel and widened again.
    ASSERT_TRUE(engine_->reapplyNetwork(config("203.0.113.5", managers), settings()));
    EXPECT_FALSE(firewall_.installed());
    EXPECT_FALSE(engine_->leakProtectionOn());
    ASSERT_TRUE(engine_->reapplyNetwork(config("203.0.113.5", managers), fullTunnel()));
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.5"));
    // A new endpoint moves its exception with it.
    ASSERT_TRUE(engine_->restartSession(config("203.0.113.6", managers), 2));
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.6"));
    engine_->stop();
    EXPECT_FALSE(firewall_.installed());
    EXPECT_FALSE(engine_->leakProtectionOn());
    // Twice: once when the reapply narrows the tunnel, and once more at stop.
    EXPECT_EQ(log_.count("netcfg: leak protection off: blocking rules removed"), 2);
}

TEST_F(SshEngineTest, RulesThatCannotGoInFailTheStartAndLeaveNothing) {
    // Every rule install fails from here on, until failInstall(0) lets installs succeed again.
    firewall_.failInstall(5);
    EXPECT_FALSE(start(config("203.0.113.5", {"198.51.100.9"}), fullTunnel()));
    // The engine's own word for this failure. The next successful start clears it, as the end of
    // the test shows.
    EXPECT_EQ(engine_->startError(), "leakProtectionFailed");
    EXPECT_EQ(log_.count("ssh engine: leak protection failed, abort start"), 1);
    EXPECT_FALSE(engine_->hasSession());
    EXPECT_EQ(wintun_.adaptersOpen, 0);
    EXPECT_EQ(tunnelRows(), 0u);
    EXPECT_TRUE(bypasses().empty());
    EXPECT_FALSE(firewall_.installed());
    EXPECT_FALSE(engine_->leakProtectionOn());

    firewall_.failInstall(0);
    ASSERT_TRUE(start(config("203.0.113.5", {"198.51.100.9"}), fullTunnel()));
    EXPECT_EQ(engine_->startError(), "");
}

TEST_F(SshEngineTest, AFullTunnelPinsTheAddressOfANamedEndpointForItsLife) {
    const auto managers = std::vector<std::string>{"198.51.100.9"};
    const auto named = config("vpn.example.net", managers);
    client_->names["vpn.example.net"] = {"203.0.113.7", "203.0.113.8"};

    // A split tunnel leaves the name to the session, as before.
    ASSERT_TRUE(start(named));
    // A split tunnel never looks the name up and passes it to the client as given.
    EXPECT_TRUE(client_->lookedUp.empty());
    EXPECT_EQ(client_->params.host, "vpn.example.net");
    EXPECT_FALSE(firewall_.installed());

    // Widened to a full tunnel: looked up before the rules go in, and everything names the one
    // address.
    ASSERT_TRUE(engine_->reapplyNetwork(named, fullTunnel()));
    EXPECT_EQ(client_->lookedUp, std::vector<std::string>{"vpn.example.net"});
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.7"));
    EXPECT_TRUE(engine_->leakProtectionOn());
    // The pinned endpoint's bypass comes before the manager's in the stack's order.
    EXPECT_EQ(bypasses(), (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
    EXPECT_EQ(log_.count("ssh engine: endpoint=vpn.example.net resolved to 203.0.113.7, kept "
                         "while the tunnel lasts"),
              1);
    EXPECT_EQ(log_.count("ssh engine: endpoint=vpn.example.net (203.0.113.7) captured by tunnel "
                         "routes, bypass installed"),
              1);

    // The name now resolves elsewhere (and the rules would block the resolver anyway):
    // reconnects and a reapply of the same full tunnel keep the pinned address.
    client_->names["vpn.example.net"] = {"203.0.113.99"};
    ASSERT_TRUE(engine_->restartSession(named, 2));
    EXPECT_EQ(client_->params.host, "203.0.113.7");
    ASSERT_TRUE(engine_->reapplyNetwork(named, fullTunnel()));
    ASSERT_TRUE(engine_->restartSession(named, 3));
    EXPECT_EQ(client_->params.host, "203.0.113.7");
    // One lookup in all: restarts and a reapply of the same full tunnel reuse the pin.
    EXPECT_EQ(client_->lookedUp.size(), 1u);
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.7"));
    EXPECT_EQ(bypasses(), (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
    engine_->stop();
    EXPECT_FALSE(firewall_.installed());

    // A cold start, with no rules of ours left, looks the name up afresh.
    ASSERT_TRUE(start(named, fullTunnel()));
    EXPECT_EQ(client_->lookedUp.size(), 2u);
    EXPECT_EQ(client_->params.host, "203.0.113.99");
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.99"));
    EXPECT_EQ(bypasses(), (std::vector<std::string>{"203.0.113.99", "198.51.100.9"}));
    engine_->stop();

    // An address is never looked up.
    ASSERT_TRUE(start(config("203.0.113.5", managers), fullTunnel()));
    // Still two lookups: a literal host is used as it is.
    EXPECT_EQ(client_->lookedUp.size(), 2u);
    EXPECT_EQ(client_->params.host, "203.0.113.5");
}

TEST_F(SshEngineTest, ANamedEndpointResolvingToIpv6IsLetThroughAtThatAddress) {
    // The IPv6 address comes first, so it is the one pinned, even though an IPv4 address follows.
    client_->names["vpn.example.net"] = {"2001:db8::7", "203.0.113.7"};
    ASSERT_TRUE(start(config("vpn.example.net", {"198.51.100.9"}), fullTunnel()));
    EXPECT_EQ(client_->params.host, "2001:db8::7");
    auto want = expectedRules("203.0.113.7");
    ASSERT_TRUE(platform::parseIpAddress("2001:db8::7", want.endpoints[0].address));
    EXPECT_EQ(firewall_.installed(), want);
    // The tunnel's routes are IPv4: nothing of IPv6 needs a way around them.
    EXPECT_EQ(bypasses(), std::vector<std::string>{"198.51.100.9"});
}

TEST_F(SshEngineTest, ANameThatDoesNotResolveFailsTheStartAndLeavesNothing) {
    // The lookup happens before anything is built, so this start fails before an adapter, route,
    // rule or client start exists.
    EXPECT_FALSE(start(config("nowhere.example.net", {"198.51.100.9"}), fullTunnel()));
    // The lookup's text carries a "SSH TCP connection failed: " prefix in startError.
    EXPECT_EQ(engine_->startError(), "SSH TCP connection failed: getaddrinfo failed rc=-2");
    EXPECT_EQ(log_.count("ssh engine: endpoint=nowhere.example.net not resolved (getaddrinfo "
                         "failed rc=-2), abort start"),
              1);
    EXPECT_EQ(wintun_.createCalls, 0);
    EXPECT_EQ(tunnelRows(), 0u);
    EXPECT_TRUE(bypasses().empty());
    EXPECT_EQ(firewall_.installs(), 0);
    EXPECT_FALSE(engine_->leakProtectionOn());
    EXPECT_EQ(client_->starts, 0);
    // A failed start answers through its return value and startError, not through the failure
    // callback.
    EXPECT_TRUE(failures_.empty());

    client_->names["nowhere.example.net"] = {"203.0.113.7"};
    ASSERT_TRUE(start(config("nowhere.example.net", {"198.51.100.9"}), fullTunnel()));
    EXPECT_EQ(engine_->startError(), "");
    EXPECT_EQ(firewall_.installed(), expectedRules("203.0.113.7"));
}

TEST_F(SshEngineTest, BypassRoutesFollowWhatTheTunnelRoutesCapture) {
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::string> managers;
        std::vector<RoutePrefix> routes;
        std::vector<std::string> bypasses;
    };
    // Each case runs a fresh start and stop. Expected bypasses are compared as sorted sets.
    const Case cases[] = {
        {"host name in a split tunnel never captured",
         "vpn.example.net",
         {},
         {{"203.0.0.0", 8}},
         {}},
        {"host name in a full tunnel: its address",
         "vpn.example.net",
         {},
         {{"0.0.0.0", 0}},
         {"203.0.113.7"}},
        {"endpoint outside the routes",
         "203.0.113.5",
         {"10.1.1.1"},
         {{"10.0.0.0", 8}},
         {"10.1.1.1"}},
        {"default route captures all",
         "203.0.113.5",
         {"198.51.100.7", "", "198.51.100.7"},
         {{"0.0.0.0", 0}},
         {"203.0.113.5", "198.51.100.7"}},
        {"neighbouring prefix", "203.0.113.5", {"198.51.100.7"}, {{"203.0.112.0", 24}}, {}},
        {"host route", "203.0.113.5", {}, {{"203.0.113.5", 32}}, {"203.0.113.5"}},
    };
    client_->names["vpn.example.net"] = {"203.0.113.7"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start(config(c.host, c.managers), settings(c.routes)));
        auto got = bypasses();
        auto want = c.bypasses;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        engine_->stop();
        EXPECT_TRUE(bypasses().empty());
    }
    // Two cases capture the literal endpoint: the default route and the host route.
    EXPECT_EQ(log_.count("ssh engine: endpoint=203.0.113.5 captured by tunnel routes, bypass "
                         "installed"),
              2);
    // Logged once, although the manager is listed twice in that case.
    EXPECT_EQ(log_.count("ssh engine: manager 198.51.100.7 captured by tunnel routes, bypass "
                         "installed"),
              1);
}

TEST_F(SshEngineTest, AManagerListedTwiceIsCheckedOnce) {
    // Bypass routes cannot be made, so the check finds the manager routed into the tunnel.
    stack_.fail(Op::createRoute, 5, kEthernetLuid);
    ASSERT_TRUE(start(config("203.0.113.5", {"10.1.1.1", "10.1.1.1"}), settings()));
    // A duplicate manager gives one install attempt and one warning, not two.
    EXPECT_EQ(log_.count("ssh engine: manager bypass install failed ip=10.1.1.1"), 1);
    int warnings = 0;
    for (const auto& line : log_.lines()) {
        warnings += line.rfind("netcfg: warning: 10.1.1.1 is routed INTO the tunnel", 0) == 0;
    }
    EXPECT_EQ(warnings, 1);
}

// One way to break a start: arrange breaks a single piece, and line is the log line expected, left
// empty when none is checked.
struct FailedStart {
    const char* name;
    void (*arrange)(SshEngineTest&);
    const char* line;
};

// Public accessors let the free arrange functions reach the fixture's protected members. The
// static_cast in each one holds because the running test is this subclass.
class SshEngineFailedStartTest : public SshEngineTest,
                                 public ::testing::WithParamInterface<FailedStart> {
  public:
    SimDynamicLibraries& libraries() { return libraries_; }
    FakeWintun& wintun() { return wintun_; }
    SimIpStack& stack() { return stack_; }
    ScriptedClient& client() { return *client_; }
};

const FailedStart kFailedStarts[] = {
    {"library_missing",
     [](SshEngineTest& t) { static_cast<SshEngineFailedStartTest&>(t).libraries() = {}; }, ""},
    {"adapter_not_created",
     [](SshEngineTest& t) { static_cast<SshEngineFailedStartTest&>(t).wintun().createError = 5; },
     ""},
    {"endpoint_bypass",
     [](SshEngineTest& t) {
         static_cast<SshEngineFailedStartTest&>(t).stack().fail(Op::createRoute, 5, kEthernetLuid);
     },
     "ssh engine: endpoint bypass unavailable, abort start"},
    {"network",
     [](SshEngineTest& t) {
         static_cast<SshEngineFailedStartTest&>(t).stack().fail(Op::createUnicastAddress, 5);
     },
     "ssh engine: network config failed"},
    {"client",
     [](SshEngineTest& t) {
         static_cast<SshEngineFailedStartTest&>(t).client().startResult = false;
     },
     "ssh engine: core start failed"},
};

TEST_P(SshEngineFailedStartTest, LeavesNothingBehind) {
    GetParam().arrange(*this);
    // The default route captures the endpoint, so the endpoint bypass is needed. That is what
    // makes the endpoint_bypass case abort.
    EXPECT_FALSE(start(config("203.0.113.5"), settings({{"0.0.0.0", 0}})));
    // An empty line means the case checks no log line.
    if (GetParam().line != nullptr && *GetParam().line != 0) {
        EXPECT_EQ(log_.count(GetParam().line), 1);
    }
    EXPECT_FALSE(engine_->hasSession());
    EXPECT_EQ(wintun_.adaptersOpen, 0);
    EXPECT_EQ(tunnelRows(), 0u);
    EXPECT_TRUE(bypasses().empty());
    // A failed start never reaches the failure callback.
    EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(Arrangements, SshEngineFailedStartTest, ::testing::ValuesIn(kFailedStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshEngineTest, ASessionReportsItsFirstFailureOnceWithItsOwnId) {
    ASSERT_TRUE(start(config(), settings(), 7));
    client_->connect();
    client_->breakWith("read_failed");
    // One report, although the client sent both the failure word and "stopped".
    EXPECT_EQ(failures_, (std::vector<Failure>{{7, "ssh session read_failed"}}));
    EXPECT_EQ(log_.count("ssh engine: core state=read_failed"), 1);
    EXPECT_EQ(log_.count("ssh engine: core state=stopped"), 1);

    // The next session reports again, with its id; a session ending by itself says so.
    ASSERT_TRUE(engine_->restartSession(config(), 8));
    client_->connect();
    EXPECT_EQ(connected_, (std::vector<uint64_t>{7, 8}));
    // Ending by itself with no failure word: only "stopped" arrives, so the engine has to name the
    // cause itself.
    client_->phase = ScriptedClient::Phase::idle;
    client_->callbacks.onState("stopped");
    ASSERT_EQ(failures_.size(), 2u);
    EXPECT_EQ(failures_[1], (Failure{8, "ssh session stopped unexpectedly"}));

    // A connect failure passes its text unchanged.
    ASSERT_TRUE(engine_->restartSession(config(), 9));
    // A failed connect arrives as result text, not as a state word.
    client_->fail("SSH host key verification failed");
    ASSERT_EQ(failures_.size(), 3u);
    EXPECT_EQ(failures_[2], (Failure{9, "SSH host key verification failed"}));
    EXPECT_EQ(log_.count("ssh engine: core failed error=SSH host key verification failed"), 1);
}

TEST_F(SshEngineTest, EachFailureWordOfASessionIsReportedWithIt) {
    uint64_t session = 0;
    // Each word runs in its own session, numbered 1 to 7, so the count of failures always equals
    // the current session id.
    for (const char* word : {"write_failed", "read_failed", "eof", "keepalive_failed",
                             "keepalive_timeout", "invalid_frame_length", "invalid_packet"}) {
        ++session;
        if (session == 1) {
            ASSERT_TRUE(start(config(), settings(), session));
        } else {
            ASSERT_TRUE(engine_->restartSession(config(), session));
        }
        client_->connect();
        client_->breakWith(word);
        ASSERT_EQ(failures_.size(), session) << word;
        EXPECT_EQ(failures_.back(), (Failure{session, std::string("ssh session ") + word}));
    }
}

TEST_F(SshEngineTest, SessionsEndedByTheEngineReportNothing) {
    // Stopped while connecting: the client's "aborted by stop" text is logged, not reported.
    ASSERT_TRUE(start());
    // The client was still connecting, so stop draws its "aborted by stop" result.
    engine_->stop();
    EXPECT_EQ(log_.count("ssh engine: core failed error=SSH TCP connection failed: ipv4 connect "
                         "aborted by stop"),
              1);
    // Replaced while connected.
    ASSERT_TRUE(start());
    client_->connect();
    ASSERT_TRUE(engine_->restartSession(config(), 2));
    EXPECT_EQ(log_.count("ssh engine: restarting SSH session, adapter kept"), 1);
    EXPECT_TRUE(failures_.empty());
    // Three client starts: two start calls and one restart.
    EXPECT_EQ(client_->starts, 3);
}

TEST_F(SshEngineTest, ANewSessionThatFailsAtOnceIsReportedAfterARestart) {
    ASSERT_TRUE(start());
    client_->connect();
    // The restart's new client start fails inside restartSession. The old connected session ended
    // first without a report, so the only failure carries id 2.
    client_->failDuringStart = true;
    ASSERT_TRUE(engine_->restartSession(config(), 2));
    EXPECT_EQ(failures_,
              (std::vector<Failure>{{2, "SSH TCP connection failed: ipv4 connect refused"}}));
}

TEST_F(SshEngineTest, StartWhileRunningIsRefusedAndKeepsTheSession) {
    ASSERT_TRUE(start());
    client_->connect();
    // The second start is refused before touching anything: one adapter creation and a session
    // still connected.
    EXPECT_FALSE(start());
    EXPECT_EQ(log_.count("ssh engine: already started"), 1);
    EXPECT_TRUE(engine_->hasSession());
    EXPECT_EQ(client_->phase, ScriptedClient::Phase::connected);
    EXPECT_EQ(wintun_.createCalls, 1);
}

// Bytes of ended sessions are banked. Before the restart the engine reads 100; the new session
// adds 5, giving 100 + 5 = 105 received and 10 + 1 = 11 sent.
TEST_F(SshEngineTest, CountersCarryAcrossSessionsAndStop) {
    ASSERT_TRUE(start());
    client_->connect();
    client_->rx = 100;
    client_->tx = 10;
    EXPECT_EQ(engine_->rxBytes(), 100u);
    ASSERT_TRUE(engine_->restartSession(config(), 2));
    client_->rx = 5;
    client_->tx = 1;
    EXPECT_EQ(engine_->rxBytes(), 105u);
    EXPECT_EQ(engine_->txBytes(), 11u);
    engine_->stop();
    EXPECT_EQ(engine_->rxBytes(), 105u);
    // After stop the client's count is no longer added, so 999 leaves the total at 105.
    client_->rx = 999;  // the client's count no longer belongs to a tunnel
    EXPECT_EQ(engine_->rxBytes(), 105u);
    engine_->shutdown();
    EXPECT_EQ(engine_->rxBytes(), 105u);
    EXPECT_EQ(engine_->txBytes(), 11u);
}

TEST_F(SshEngineTest, CountersNeverGoBackWhileASessionIsBanked) {
    ASSERT_TRUE(start());
    client_->connect();
    client_->rx = 100;
    ASSERT_EQ(engine_->rxBytes(), 100u);
    // A reader on another thread asks while the restart banks the old session's count.
    std::atomic<bool> armed{true};
    std::atomic<uint64_t> seen{0};
    std::atomic<bool> answered{false};
    std::thread reader;
    client_->onRxRead = [&] {
        if (!armed.exchange(false)) {
            return;
        }
        reader = std::thread([&] {
            seen = engine_->rxBytes();
            answered = true;
        });
        // Room for the reader to answer now, if it can.
        for (int i = 0; i < 100 && !answered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    ASSERT_TRUE(engine_->restartSession(config(), 2));
    reader.join();
    client_->onRxRead = nullptr;
    EXPECT_FALSE(armed);
    EXPECT_EQ(seen, 100u);
    // The new session's start zeroed the client, so the total is the banked 100 plus 0.
    EXPECT_EQ(engine_->rxBytes(), 100u);
}

TEST_F(SshEngineTest, AnAbortedRestartKeepsCountingTheRunningSession) {
    ASSERT_TRUE(start(config("203.0.113.5"), settings({{"0.0.0.0", 0}})));
    client_->connect();
    client_->rx = 100;
    // The restart must re-point the endpoint bypass on Ethernet and cannot, so it aborts before
    // touching the session.
    stack_.fail(Op::createRoute, 5, kEthernetLuid);  // the refresh cannot re-point the bypass
    EXPECT_FALSE(engine_->restartSession(config("203.0.113.5"), 2));
    EXPECT_EQ(log_.count("ssh engine: endpoint bypass refresh failed, restart aborted"), 1);
    EXPECT_EQ(client_->phase, ScriptedClient::Phase::connected);
    client_->rx = 150;  // the session goes on moving packets
    // The running session is still counted live: 150, with nothing banked beside it.
    EXPECT_EQ(engine_->rxBytes(), 150u);
    engine_->stop();
    EXPECT_EQ(engine_->rxBytes(), 150u);
}

TEST_F(SshEngineTest, TheKeyPairOutlivesStopButNotShutdown) {
    const std::string key = engine_->publicKey();
    ASSERT_TRUE(start());
    engine_->stop();
    // stop leaves the key pair, so a reconnect can present the same public key.
    EXPECT_EQ(engine_->publicKey(), key);
    engine_->shutdown();
    // shutdown discards the pair, and the scripted client then reports a key of the next
    // generation.
    EXPECT_NE(engine_->publicKey(), key);
}

TEST_F(SshEngineTest, RestartAndReapplyNeedAnAdapter) {
    EXPECT_FALSE(engine_->restartSession(config(), 1));
    EXPECT_EQ(log_.count("ssh engine: restart without adapter"), 1);
    EXPECT_FALSE(engine_->reapplyNetwork(config(), settings()));
    EXPECT_EQ(log_.count("ssh engine: network reapply without active adapter"), 1);
    // Neither call gets as far as starting a client.
    EXPECT_EQ(client_->starts, 0);
}

TEST_F(SshEngineTest, ReapplyReplacesRoutesAndAddsBypassesTheNewRoutesNeed) {
    ASSERT_TRUE(start(config("203.0.113.5", {"198.51.100.7"}), settings({{"10.0.0.0", 8}})));
    client_->connect();
    // The endpoint and the manager both lie outside 10/8, so neither needs a bypass.
    EXPECT_TRUE(bypasses().empty());
    ASSERT_TRUE(
        engine_->reapplyNetwork(config("203.0.113.5", {"192.0.2.1"}), settings({{"0.0.0.0", 0}})));
    EXPECT_EQ(log_.count("ssh engine: reapply network config, adapter kept"), 1);
    auto got = bypasses();
    std::sort(got.begin(), got.end());
    // Manager addresses are those of the start, not of the reapplied configuration.
    EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.7", "203.0.113.5"}));
    // The reapply kept the adapter and the running session: no second client start.
    EXPECT_EQ(client_->starts, 1);
    EXPECT_EQ(client_->phase, ScriptedClient::Phase::connected);

    // With route creation failing, the new endpoint's bypass cannot be made, so the reapply
    // aborts.
    stack_.fail(Op::createRoute, 5, kEthernetLuid);
    EXPECT_FALSE(engine_->reapplyNetwork(config("198.18.0.1"), settings({{"0.0.0.0", 0}})));
    EXPECT_EQ(log_.count("ssh engine: endpoint bypass install failed endpoint=198.18.0.1"), 1);
    EXPECT_EQ(log_.count("ssh engine: endpoint bypass unavailable, reapply aborted"), 1);
}

}  // namespace
}  // namespace tarvo::tunnel
