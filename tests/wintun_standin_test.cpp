// The Wintun stand-in's exports on their own, loaded as the service loads wintun.dll. Needs root
// and a network namespace of its own, which wintun_test.sh provides: it makes TUN interfaces.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipv4_packets.h"
#include "service/ssh/wintun_api.h"
#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::tests {
namespace {

using namespace tunnel::wintun;
using platform::WaitResult;

// Session ring capacity in bytes, a power of two. 0x400000 is the 4 MiB that the send-ring test
// fills: 2774 packets of 1512 bytes, with 16 bytes left over.
constexpr uint32_t kRing = 0x400000;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorAlreadyExists = 183;

// Each test loads wintun.dll afresh and binds its eleven exports. adapter_ and session_ hold
// whatever a test opened, so TearDown can release it even after a failed assertion.
class WintunStandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uint32_t error = 0;
        // Loaded by its Windows file name with the application-directory and System32 search
        // flags, as the service loads the real library. On failure `error` carries the loader's
        // code into the assertion message.
        library_ = platform::nativeDynamicLibraries().load(
            u"wintun.dll",
            platform::kLoadLibrarySearchApplicationDir | platform::kLoadLibrarySearchSystem32,
            error);
        ASSERT_NE(library_, nullptr) << error;
        bind(createAdapter, "WintunCreateAdapter");
        bind(closeAdapter, "WintunCloseAdapter");
        bind(getLuid, "WintunGetAdapterLUID");
        bind(driverVersion, "WintunGetRunningDriverVersion");
        bind(startSession, "WintunStartSession");
        bind(endSession, "WintunEndSession");
        bind(readWaitEvent, "WintunGetReadWaitEvent");
        bind(receive, "WintunReceivePacket");
        bind(release, "WintunReleaseReceivePacket");
        bind(allocate, "WintunAllocateSendPacket");
        bind(send, "WintunSendPacket");
    }

    // A failed lookup returns only from bind, so SetUp goes on to bind the rest. The recorded
    // fatal failure still keeps the test body from running.
    template <typename Fn>
    void bind(Fn& slot, const char* name) {
        uint32_t error = 0;
        slot = reinterpret_cast<Fn>(library_->symbol(name, error));
        ASSERT_NE(slot, nullptr) << name;
    }

    // An adapter with a running session and 10.98.0.1/24 on it, set through the IP stack by its
    // LUID as the network configuration sets it. IPv6 is off so the kernel sends nothing of its
    // own.
    void openSession(const char16_t* name, const char* ifname) {
        adapter_ = createAdapter(name, u"Corvel", nullptr);
        ASSERT_NE(adapter_, nullptr) << errno;
        // The interface's /proc/sys entry exists only once the adapter does. IPv6 can therefore be
        // switched off only after createAdapter, and it is done before the session brings the link
        // up.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + ifname + "/disable_ipv6") << "1";
        session_ = startSession(adapter_, kRing);
        ASSERT_NE(session_, nullptr) << errno;
        uint64_t luid = 0;
        getLuid(adapter_, &luid);
        platform::UnicastAddressRow row;
        row.interfaceLuid = platform::Luid{luid};
        ASSERT_TRUE(platform::parseIpv4("10.98.0.1", row.address));
        row.onLinkPrefixLength = 24;
        ASSERT_EQ(platform::createNativeIpStack()->createUnicastAddress(row), 0u);
    }

    // The session ends before its adapter closes. A test that closes its adapter itself sets
    // adapter_ to null so the adapter is not closed twice.
    void TearDown() override {
        if (session_ != nullptr) {
            endSession(session_);
        }
        if (adapter_ != nullptr) {
            closeAdapter(adapter_);
        }
    }

    // Owns the loaded library. The function pointers below point into it, and it is destroyed only
    // after TearDown has used them.
    std::unique_ptr<platform::DynamicLibrary> library_;
    CreateAdapterFn createAdapter = nullptr;
    CloseAdapterFn closeAdapter = nullptr;
    GetAdapterLuidFn getLuid = nullptr;
    GetRunningDriverVersionFn driverVersion = nullptr;
    StartSessionFn startSession = nullptr;
    EndSessionFn endSession = nullptr;
    GetReadWaitEventFn readWaitEvent = nullptr;
    ReceivePacketFn receive = nullptr;
    ReleaseReceivePacketFn release = nullptr;
    AllocateSendPacketFn allocate = nullptr;
    SendPacketFn send = nullptr;
    AdapterHandle adapter_ = nullptr;
    SessionHandle session_ = nullptr;
};

// Reads the flags through SIOCGIFFLAGS on a throwaway datagram socket; an unknown name makes the
// ioctl fail and reads as down. The zeroed request keeps ifr_name terminated, because at most
// IFNAMSIZ - 1 bytes are copied.
bool linkUp(const char* name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
    close(s);
    return up;
}

// Port 0 lets the kernel pick the port. A failed bind is only a non-fatal expectation, so the
// socket is returned either way and the caller must close it.
int udpSocket(const char* address, uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Qualified because the parameter named address hides the helper of the same name.
    local.sin_addr.s_addr = tests::address(address);
    local.sin_port = htons(port);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << errno;
    return s;
}

TEST_F(WintunStandinTest, AnAdapterIsATunInterfaceOfItsNameWhoseLuidIsItsIndex) {
    EXPECT_EQ(driverVersion(), 0xeu);
    adapter_ = createAdapter(u"tarvo-wx0", u"Corvel", nullptr);
    ASSERT_NE(adapter_, nullptr) << errno;
    // Zero means there is no interface of that name, so the adapter must be a kernel interface
    // named exactly as given.
    const unsigned index = if_nametoindex("tarvo-wx0");
    ASSERT_NE(index, 0u);
    uint64_t luid = 0;
    getLuid(adapter_, &luid);
    EXPECT_EQ(luid, index);
    platform::IfEntry entry;
    ASSERT_EQ(platform::createNativeIpStack()->getIfEntry(platform::Luid{luid}, entry), 0u);
    EXPECT_EQ(entry.alias, "tarvo-wx0");
    EXPECT_EQ(entry.type, platform::kIfTypeTunnel);
    // Creating an adapter leaves the link down; starting a session brings it up, as the next test
    // checks.
    EXPECT_FALSE(linkUp("tarvo-wx0"));

    // A second adapter of the same name cannot be made while the first is open.
    errno = 0;
    EXPECT_EQ(createAdapter(u"tarvo-wx0", u"Corvel", nullptr), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorAlreadyExists);

    closeAdapter(adapter_);
    adapter_ = nullptr;
    EXPECT_EQ(if_nametoindex("tarvo-wx0"), 0u) << "the interface goes with the adapter";
}

TEST_F(WintunStandinTest, NamesAnInterfaceCannotCarryAreRefused) {
    // Each name fails for a different reason: it is empty; it has 16 characters where a Linux
    // interface name holds at most 15; it has a blank; it has a slash; or it has a non-ASCII
    // letter. Every one must fail with kErrorInvalidParameter.
    for (const char16_t* name : {u"", u"sixteen-chars-xx", u"two words", u"a/b", u"caf\u00e9"}) {
        errno = 0;
        EXPECT_EQ(createAdapter(name, u"Corvel", nullptr), nullptr);
        EXPECT_EQ(static_cast<uint32_t>(errno), kErrorInvalidParameter);
    }
}

TEST_F(WintunStandinTest, ASessionTakesAPowerOfTwoRingAndBringsTheLinkUp) {
    adapter_ = createAdapter(u"tarvo-wx1", u"Corvel", nullptr);
    ASSERT_NE(adapter_, nullptr) << errno;
    for (uint32_t capacity : {0x10000u, 0x400001u, 0x8000000u}) {
        errno = 0;
        EXPECT_EQ(startSession(adapter_, capacity), nullptr) << capacity;
        EXPECT_EQ(static_cast<uint32_t>(errno), kErrorInvalidParameter);
    }
    EXPECT_FALSE(linkUp("tarvo-wx1"));
    session_ = startSession(adapter_, kRing);
    ASSERT_NE(session_, nullptr) << errno;
    EXPECT_TRUE(linkUp("tarvo-wx1"));
}

TEST_F(WintunStandinTest, TheReceiveRingHandsOutWhatTheSystemSendsIntoTheAdapter) {
    ASSERT_NO_FATAL_FAILURE(openSession(u"tarvo-wx2", "tarvo-wx2"));
    // Waited on through the library's own wait. A 0 ms wait that times out means nothing is
    // pending yet.
    void* readWait = readWaitEvent(session_);
    uint32_t size = 0;
    errno = 0;
    EXPECT_EQ(receive(session_, &size), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(errno), platform::kErrorNoMoreItems);
    EXPECT_EQ(library_->wait(readWait, 0), WaitResult::timedOut);

    const int s = udpSocket("10.98.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address("10.98.0.2");
    to.sin_port = htons(7000);
    for (const char* text : {"zero", "one", "two"}) {
        ASSERT_EQ(
            sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(std::strlen(text)));
    }
    close(s);

    // All three held at once, then released out of order.
    std::vector<uint8_t*> held;
    std::vector<std::string> seen;
    // Up to 50 rounds, and each empty round waits at most 100 ms on the read event, so delivery
    // gets about 5 s. A timed-out wait just retries; only a failed wait is an error.
    for (int attempts = 0; held.size() < 3 && attempts < 50; ++attempts) {
        uint8_t* packet = receive(session_, &size);
        if (packet == nullptr) {
            ASSERT_EQ(static_cast<uint32_t>(errno), platform::kErrorNoMoreItems);
            EXPECT_NE(library_->wait(readWait, 100), WaitResult::failed);
            continue;
        }
        held.push_back(packet);
        // The source port is the system's choice.
        const std::string text = summary(packet, size);
        seen.push_back(text.substr(text.find(" > ")));
    }
    ASSERT_EQ(held.size(), 3u);
    // The three packets must come out in the order they were sent.
    EXPECT_EQ(seen,
              (std::vector<std::string>{" > 10.98.0.2:7000 data=zero", " > 10.98.0.2:7000 data=one",
                                        " > 10.98.0.2:7000 data=two"}));
    // Releasing the newest first, then the oldest, must still free every slot. With nothing more
    // sent, the ring then reads as empty again.
    release(session_, held[2]);
    release(session_, held[0]);
    release(session_, held[1]);
    errno = 0;
    EXPECT_EQ(receive(session_, &size), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(errno), platform::kErrorNoMoreItems);
}

TEST_F(WintunStandinTest, TheSendRingDeliversInAllocationOrderAndRefusesWhenFull) {
    ASSERT_NO_FATAL_FAILURE(openSession(u"tarvo-wx3", "tarvo-wx3"));
    // Bound to the fixed port that the crafted packets address, so the system delivers them here
    // once the adapter injects them.
    const int s = udpSocket("10.98.0.1", 7001);
    std::vector<uint8_t*> slots;
    for (const char* text : {"a", "b", "c"}) {
        const auto packet = udpPacket("10.98.0.2", 9, "10.98.0.1", 7001, text);
        uint8_t* slot = allocate(session_, static_cast<uint32_t>(packet.size()));
        ASSERT_NE(slot, nullptr) << errno;
        std::memcpy(slot, packet.data(), packet.size());
        slots.push_back(slot);
    }
    send(session_, slots[2]);
    send(session_, slots[0]);
    send(session_, slots[1]);
    std::string received;
    for (int i = 0; i < 3; ++i) {
        pollfd entry{s, POLLIN, 0};
        // Waits up to 5 s for each datagram; the failure message shows what has arrived so far.
        ASSERT_EQ(poll(&entry, 1, 5000), 1) << "after " << received;
        char buffer[16];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    EXPECT_EQ(received, "abc");

    errno = 0;
    // A 64 KiB packet is refused as a bad parameter, not as a full ring, even though the ring is
    // empty here.
    EXPECT_EQ(allocate(session_, 0x10000), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorInvalidParameter);

    // Packets allocated and not yet sent fill the 4 MiB ring; each 1500-byte one takes 1512.
    slots.clear();
    while (uint8_t* slot = allocate(session_, 1500)) {
        std::memset(slot, 0, 1500);  // not IP: the system drops them
        slots.push_back(slot);
    }
    EXPECT_EQ(static_cast<uint32_t>(errno), kErrorBufferOverflow);
    // 4194304 / 1512 = 2774, and the 16 bytes left over cannot hold another packet.
    EXPECT_EQ(slots.size(), kRing / 1512);
    for (uint8_t* slot : slots) {
        send(session_, slot);
    }
    // Sent packets free their space, so one more allocation succeeds.
    EXPECT_NE(allocate(session_, 1500), nullptr) << "sending gave the room back";
}

}  // namespace
}  // namespace tarvo::tests
