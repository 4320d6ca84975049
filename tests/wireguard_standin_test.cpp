// The WireGuard-NT stand-in over its real data plane, a wireguard-go process per adapter, run as
// root in a network namespace and a private /run by wireguard_standin_test.sh. What the driver
// model alone cannot show: whose control socket the stand-in talks to, a data plane that stops
// answering or ends, key copies in freed memory, and endpoints the text protocol cannot carry.
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/wireguard/wireguard_nt.h"
#include "service/wireguard/wireguard_standin_hooks.h"

// The replacements below pair malloc with free themselves; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Every block freed in this process, the stand-in's included (this program exports its
// operator delete), is searched for `gNeedle` first: a key copy left in freed memory counts.
char gNeedle[64];
// Zero turns the search off. The needle bytes are written before the length is stored, and the
// atomic store and load make them visible to any freeing thread that sees the length.
std::atomic<size_t> gNeedleLength{0};
// The number of freed blocks found holding the needle, counted across all threads.
std::atomic<int> gLeftInFreedMemory{0};

// Searches the block's whole usable size, which can exceed what was asked for, so bytes past the
// object's end count too. Null pointers are skipped, and so is every block while no needle is set.
void inspect(void* p) {
    const size_t length = gNeedleLength.load();
    if (p != nullptr && length != 0 && memmem(p, malloc_usable_size(p), gNeedle, length)) {
        ++gLeftInFreedMemory;
    }
}

}  // namespace

// Allocations come straight from malloc, so inspect can ask malloc_usable_size about any block
// that delete sees. A zero-byte request asks for one byte so each call gets its own pointer, and
// exhaustion throws bad_alloc.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// Every delete form inspects the block before freeing it: plain, array and the sized ones. The
// sized forms ignore the size, because inspect measures the block itself.
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

namespace tarvo::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorDeviceRemoved = 1617;
// The family value written into the endpoint. It is a different constant from the host's AF_INET6,
// which inet_pton uses below.
constexpr uint16_t kAfInet6 = 23;

using Key = std::array<uint8_t, 32>;
using Endpoint = std::array<uint8_t, 28>;

// One random_device call per byte, keeping the low eight bits.
Key randomKey() {
    std::random_device device;
    Key key;
    for (auto& b : key) {
        b = static_cast<uint8_t>(device());
    }
    return key;
}

// One interface with its private key and one peer with an endpoint and 10.8.0.0/24.
std::vector<uint8_t> blob(const Key& privateKey, const Key& peerKey, const Endpoint& endpoint) {
    // Interface, Peer and AllowedIp are placed back to back, matching the counts each record
    // announces: one peer and one allowed IP.
    std::vector<uint8_t> out(sizeof(wgnt::Interface) + sizeof(wgnt::Peer) +
                             sizeof(wgnt::AllowedIp));
    wgnt::Interface interface {};
    // Because the peers are replaced, and the peer's allowed IPs with them, a second set replaces
    // the first peer instead of adding one. The IPv6 test reads that peer back at the same offset.
    interface.flags = wgnt::kInterfaceHasPrivateKey | wgnt::kInterfaceReplacePeers;
    std::memcpy(interface.privateKey, privateKey.data(), 32);
    interface.peersCount = 1;
    wgnt::Peer peer{};
    peer.flags = wgnt::kPeerHasPublicKey | wgnt::kPeerHasEndpoint | wgnt::kPeerReplaceAllowedIps |
                 wgnt::kPeerHasPersistentKeepalive;
    std::memcpy(peer.publicKey, peerKey.data(), 32);
    peer.persistentKeepalive = 25;
    std::memcpy(&peer.endpoint, endpoint.data(), endpoint.size());
    peer.allowedIpsCount = 1;
    wgnt::AllowedIp allowed{};
    allowed.address[0] = 10;
    allowed.address[1] = 8;
    allowed.addressFamily = 2;
    allowed.cidr = 24;
    std::memcpy(out.data(), &interface, sizeof interface);
    std::memcpy(out.data() + sizeof interface, &peer, sizeof peer);
    std::memcpy(out.data() + sizeof interface + sizeof peer, &allowed, sizeof allowed);
    // Wipes the stack copy that holds the private key. The returned vector still holds the key,
    // and callers wipe it after use.
    std::memset(&interface, 0, sizeof interface);
    return out;
}

// Family at byte 0, big-endian port at bytes 2 and 3, an IPv4 address at bytes 4 to 7, and the
// rest zero.
Endpoint ipv4Endpoint() {
    Endpoint e{};
    e[0] = 2;
    e[2] = 0xCA;  // port 51820
    e[3] = 0x6C;
    e[4] = 10;
    e[5] = 99;
    e[7] = 1;
    return e;
}

// Family at byte 0, big-endian port at 2, flow info at 4 and scope id at 24 in host byte order,
// and the 16 address bytes from inet_pton at 8. Together they fill all 28 bytes.
Endpoint ipv6Endpoint(const char* address, uint32_t flowInfo, uint32_t scopeId) {
    Endpoint e{};
    std::memcpy(e.data(), &kAfInet6, 2);
    e[2] = 0xCA;
    e[3] = 0x6C;
    std::memcpy(e.data() + 4, &flowInfo, 4);
    EXPECT_EQ(inet_pton(AF_INET6, address, e.data() + 8), 1);
    std::memcpy(e.data() + 24, &scopeId, 4);
    return e;
}

// The processes this one started: each thread's children.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return out;
    }
    while (dirent* entry = readdir(tasks)) {
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
        pid_t pid = 0;
        while (in >> pid) {
            out.push_back(pid);
        }
    }
    closedir(tasks);
    return out;
}

// True once /proc reports `pid` in `state` (T: stopped), within 10 s.
bool waitForState(pid_t pid, char state) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        // The state letter follows the last ')', because the command name in parentheses may
        // itself hold spaces or ')'. A missing or short line just retries.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == state) {
            return true;
        }
    }
    return false;
}

// A listener on a control socket path that answers every request as a healthy wireguard-go
// would: what another process of the same name sharing /run looks like.
class ForeignControlSocket {
  public:
    explicit ForeignControlSocket(const std::string& path) : path_(path) {
        // mkdir's result is ignored, so a directory that already exists is fine.
        mkdir("/var/run/wireguard", 0755);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path stays terminated because the address was zeroed and the path is copied without
        // its terminator.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << errno;
            return;
        }
        // Each connection is counted, read once, answered with errno=0 and a blank line, and
        // closed. A failing accept ends the thread.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                ++answered_;
                char buffer[4096];
                [[maybe_unused]] ssize_t n = recv(c, buffer, sizeof buffer, 0);
                static constexpr char kReply[] = "errno=0\n\n";
                n = send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    // Shutting the listening socket down makes a blocked accept fail, so the thread ends and is
    // joined before the descriptor is closed and the path unlinked. The joinable check covers a
    // constructor that failed before it started the thread.
    ~ForeignControlSocket() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
        unlink(path_.c_str());
    }
    int answered() const { return answered_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

class WireGuardStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.loaded());
        standin_.reset(false);
        bind(create_, "WireGuardCreateAdapter");
        bind(close_, "WireGuardCloseAdapter");
        bind(setState_, "WireGuardSetAdapterState");
        bind(getState_, "WireGuardGetAdapterState");
        bind(setConfig_, "WireGuardSetConfiguration");
        bind(getConfig_, "WireGuardGetConfiguration");
        // The counter is shared by every test in the process, so names differ between tests. For
        // example, pid 1234567 gives "wgs34567x1", then "wgs34567x2", which stays within 15
        // characters for counters up to 999999.
        static int counter = 0;
        name_ = "wgs" + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
        // A byte-for-byte widening, which holds only because the name is ASCII.
        wideName_.assign(name_.begin(), name_.end());
    }

    void TearDown() override {
        if (adapter_ != nullptr) {
            close_(adapter_);
        }
        standin_.reset(true);
    }

    template <typename Fn>
    void bind(Fn& slot, const char* name) {
        slot = reinterpret_cast<Fn>(standin_.symbol(name));
        ASSERT_NE(slot, nullptr) << name;
    }

    // The control socket path for this test's adapter name; the first test occupies it before
    // creating the adapter.
    std::string socketPath() const { return "/var/run/wireguard/" + name_ + ".sock"; }

    // An adapter configured with `endpoint`, its wireguard-go running.
    void createConfigured(const Key& privateKey, const Endpoint& endpoint) {
        adapter_ = create_(wideName_.c_str(), u"Corvel", nullptr);
        ASSERT_NE(adapter_, nullptr) << errno;
        // A nonzero return is success. The peer's public key is random on each call.
        std::vector<uint8_t> config = blob(privateKey, randomKey(), endpoint);
        ASSERT_NE(setConfig_(adapter_, config.data(), static_cast<uint32_t>(config.size())), 0)
            << errno;
        // The blob holds the raw private key, so it is wiped before the vector frees it.
        std::memset(config.data(), 0, config.size());
    }

    // Returns the first child whose /proc comm reads wireguard-go, or 0 if there is none. comm
    // holds at most 15 characters, so the 12-character name is never cut.
    pid_t dataPlane() {
        for (pid_t pid : children()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "wireguard-go") {
                return pid;
            }
        }
        return 0;
    }

    // The whole configuration as the driver reports it.
    bool read(std::vector<uint8_t>& out) {
        uint32_t size = 0;
        // The first call, with no buffer, reports the size. It may fail only with errno 234; any
        // other failure ends the read. The second call then fills a buffer of that size.
        if (getConfig_(adapter_, nullptr, &size) == 0 && errno != 234) {
            return false;
        }
        out.assign(size, 0);
        return getConfig_(adapter_, out.data(), &size) != 0;
    }

    wgtest::Standin standin_;
    wgnt::CreateAdapterFn create_ = nullptr;
    wgnt::CloseAdapterFn close_ = nullptr;
    wgnt::SetAdapterStateFn setState_ = nullptr;
    wgnt::GetAdapterStateFn getState_ = nullptr;
    wgnt::SetConfigurationFn setConfig_ = nullptr;
    wgnt::GetConfigurationFn getConfig_ = nullptr;
    std::string name_;
    std::u16string wideName_;
    wgnt::AdapterHandle adapter_ = nullptr;
};

TEST_F(WireGuardStandin, AnotherProcessOnTheControlSocketIsNeitherUsedNorRemoved) {
    ForeignControlSocket foreign(socketPath());
    // With a foreign listener on the path, creation must fail with kErrorAlreadyExists. It must
    // also count no adapter, keep the other socket and leave no wireguard-go behind.
    adapter_ = create_(wideName_.c_str(), u"Corvel", nullptr);
    EXPECT_EQ(adapter_, nullptr) << "took over another process's control socket";
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorAlreadyExists);
    EXPECT_EQ(standin_.adapterCount(), 0);
    struct stat info {};
    EXPECT_EQ(stat(socketPath().c_str(), &info), 0) << "the other process's socket was removed";
    EXPECT_EQ(dataPlane(), 0) << "a wireguard-go was left running";
}

TEST_F(WireGuardStandin, StoppedDataPlaneFailsACallInsteadOfHoldingIt) {
    createConfigured(randomKey(), ipv4Endpoint());
    const pid_t child = dataPlane();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    // The signal takes effect a moment later; until then the process may still answer.
    ASSERT_TRUE(waitForState(child, 'T'));
    // Runs on another thread so that a hanging call cannot hang the test. errno is read inside the
    // lambda because errno is per-thread.
    auto call = std::async(std::launch::async, [this] {
        uint32_t size = 0;
        const int32_t ok = getConfig_(adapter_, nullptr, &size);
        return std::make_pair(ok, static_cast<uint32_t>(errno));
    });
    // The bound is seconds; a call still waiting after 20 s is the fault, not the load.
    const bool returned = call.wait_for(20s) == std::future_status::ready;
    // Resumed before the assertion: a failed assertion returns, and the future's destructor would
    // then wait for a call held up by a stopped process.
    kill(child, SIGCONT);
    ASSERT_TRUE(returned) << "GetConfiguration still waiting on a stopped wireguard-go";
    const auto [ok, error] = call.get();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(error, kErrorTimeout);
    std::vector<uint8_t> config;
    EXPECT_TRUE(read(config)) << "the resumed data plane answers again";
}

TEST_F(WireGuardStandin, EndedDataPlaneReadsAsDownAndFailsCalls) {
    createConfigured(randomKey(), ipv4Endpoint());
    // Brought up first, so that reading Down afterwards can only come from the killed data plane.
    ASSERT_NE(setState_(adapter_, wgnt::kAdapterStateUp), 0) << errno;
    const pid_t child = dataPlane();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int32_t state = wgnt::kAdapterStateUp;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        ASSERT_NE(getState_(adapter_, &state), 0) << errno;
        if (state == wgnt::kAdapterStateDown) {
            break;
        }
    }
    EXPECT_EQ(state, wgnt::kAdapterStateDown);
    uint32_t size = 0;
    // After that, calls that need the data plane fail with kErrorDeviceRemoved, the configuration
    // call included.
    EXPECT_EQ(getConfig_(adapter_, nullptr, &size), 0);
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorDeviceRemoved);
    EXPECT_EQ(setState_(adapter_, wgnt::kAdapterStateUp), 0);
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorDeviceRemoved);
    std::vector<uint8_t> config = blob(randomKey(), randomKey(), ipv4Endpoint());
    EXPECT_EQ(setConfig_(adapter_, config.data(), static_cast<uint32_t>(config.size())), 0);
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorDeviceRemoved);
}

TEST_F(WireGuardStandin, NoHexCopyOfThePrivateKeyIsLeftInFreedMemory) {
    // The needle is the key in lowercase hex: 64 characters, no terminator.
    const Key key = randomKey();
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < key.size(); ++i) {
        gNeedle[2 * i] = kDigits[key[i] >> 4];
        gNeedle[2 * i + 1] = kDigits[key[i] & 15];
    }
    // The search itself works: a copy freed here is found.
    gNeedleLength = sizeof gNeedle;
    // A 64-character string cannot be held inline, so its heap buffer holds the needle. Deleting
    // the string frees that buffer through operator delete, so exactly one match must be counted;
    // exchange(0) then resets the count.
    delete new std::string(gNeedle, sizeof gNeedle);
    ASSERT_EQ(gLeftInFreedMemory.exchange(0), 1);

    // From here, every block freed in this process while the adapter is created, configured, read
    // and closed is searched.
    createConfigured(key, ipv4Endpoint());
    std::vector<uint8_t> config;
    for (int i = 0; i < 3; ++i) {  // as getStats reads it
        ASSERT_TRUE(read(config)) << errno;
        // Each read copy is wiped before the next read reuses or frees it.
        std::memset(config.data(), 0, config.size());
    }
    close_(adapter_);
    adapter_ = nullptr;
    // The search stops before the check, so blocks the test framework frees from here on are not
    // counted.
    gNeedleLength = 0;
    EXPECT_EQ(gLeftInFreedMemory.load(), 0) << "hex copies of the private key freed unwiped";
}

TEST_F(WireGuardStandin, Ipv6EndpointKeepsFlowInfoAndScopeId) {
    // A link-local address with nonzero flow info and the loopback's index as scope id; both
    // values must come back unchanged.
    const Endpoint linkLocal = ipv6Endpoint("fe80::1", 0x00345120, if_nametoindex("lo"));
    createConfigured(randomKey(), linkLocal);
    std::vector<uint8_t> config;
    ASSERT_TRUE(read(config)) << errno;
    wgnt::Peer peer{};
    // In the returned configuration the peer follows the Interface record, just as it does in the
    // blob.
    std::memcpy(&peer, config.data() + sizeof(wgnt::Interface), sizeof peer);
    Endpoint got{};
    std::memcpy(got.data(), &peer.endpoint, got.size());
    EXPECT_EQ(got, linkLocal);

    const Endpoint global = ipv6Endpoint("2001:db8::7", 0x000ABCDE, 0);
    // With the peers replaced, the update's single peer is again the first record after the
    // Interface. A global address with scope 0 must round-trip too.
    std::vector<uint8_t> update = blob(randomKey(), randomKey(), global);
    ASSERT_NE(setConfig_(adapter_, update.data(), static_cast<uint32_t>(update.size())), 0);
    ASSERT_TRUE(read(config)) << errno;
    std::memcpy(&peer, config.data() + sizeof(wgnt::Interface), sizeof peer);
    std::memcpy(got.data(), &peer.endpoint, got.size());
    EXPECT_EQ(got, global);
}

}  // namespace
}  // namespace tarvo::tunnel
