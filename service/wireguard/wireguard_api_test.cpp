#include "service/wireguard/wireguard_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/wireguard/wireguard_standin_hooks.h"
#include "tarvo/platform/sim/sim_dynamic_library.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::SimDynamicLibraries;

// A valid configuration with two allowed IPs and distinct key bytes, so any field copied to the
// wrong place shows up in a byte comparison.
WireGuardConfig sampleConfig() {
    WireGuardConfig c;
    for (int i = 0; i < 32; ++i) {
        c.privateKey[i] = static_cast<uint8_t>(0x10 + i);
        c.peerPublicKey[i] = static_cast<uint8_t>(0x80 + i);
    }
    c.endpoint.family = kAfInet;
    c.endpoint.port = {0xCA, 0x6C};  // 51820
    c.endpoint.address = {198, 51, 100, 7};
    c.allowedIps = {{{10, 0, 0, 0}, 8}, {{192, 168, 50, 0}, 24}};
    c.persistentKeepalive = 25;
    return c;
}

// Reads a value at a byte offset without alignment concerns, the same way the API reads its
// records.
template <typename T>
T at(const std::vector<uint8_t>& blob, size_t offset) {
    T value;
    std::memcpy(&value, blob.data() + offset, sizeof value);
    return value;
}

// Collects every logged line so tests can compare the whole log in order; the lambda captures
// this, so a Logged must outlive the API it is handed to.
struct Logged {
    std::vector<std::string> lines;
    Logger logger() {
        return [this](const std::string& text) { lines.push_back(text); };
    }
};

// The expected size is 216 bytes of interface and peer plus 24 per allowed IP. The buffer starts
// as 7 bytes of 0xEE to show that earlier contents do not survive.
TEST(WireGuardBlob, LaysOutInterfacePeerAndAllowedIpsAtTheirPublishedOffsets) {
    const WireGuardConfig config = sampleConfig();
    std::vector<uint8_t> blob(7, 0xEE);
    std::string error;
    ASSERT_TRUE(WireGuardApi::buildDriverConfig(driverPartOf(config), blob, error));
    ASSERT_EQ(blob.size(), 216u + 24u * 2);

    // Interface record: a flags word, a 2-byte listen port, the private key at byte 6, 32 bytes
    // that stay zero, and the peer count at 72.
    EXPECT_EQ(at<uint32_t>(blob, 0), 0x0Au);
    EXPECT_EQ(at<uint16_t>(blob, 4), 0u);  // listen port: the driver picks
    EXPECT_EQ(0, std::memcmp(blob.data() + 6, config.privateKey.data(), 32));
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 38, blob.begin() + 70),
              std::vector<uint8_t>(32, 0));
    EXPECT_EQ(at<uint32_t>(blob, 72), 1u);

    // The peer record starts at 80. It holds flags, a zero word, the public key at +8, another 32
    // zero bytes, keepalive at +72, the 28-byte endpoint at +76, three zero 64-bit fields and the
    // allowed-IP count at +128.
    const size_t peer = 80;
    EXPECT_EQ(at<uint32_t>(blob, peer), 0x2Du);
    EXPECT_EQ(at<uint32_t>(blob, peer + 4), 0u);
    EXPECT_EQ(0, std::memcmp(blob.data() + peer + 8, config.peerPublicKey.data(), 32));
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + peer + 40, blob.begin() + peer + 72),
              std::vector<uint8_t>(32, 0));
    EXPECT_EQ(at<uint16_t>(blob, peer + 72), 25u);
    EXPECT_EQ(0, std::memcmp(blob.data() + peer + 76, &config.endpoint, 28));
    EXPECT_EQ(at<uint64_t>(blob, peer + 104), 0u);
    EXPECT_EQ(at<uint64_t>(blob, peer + 112), 0u);
    EXPECT_EQ(at<uint64_t>(blob, peer + 120), 0u);
    EXPECT_EQ(at<uint32_t>(blob, peer + 128), 2u);

    // Allowed-IP records start at 216, 24 bytes apart, with the address bytes first, the family
    // word at +16 and the prefix length at +18.
    const size_t first = 216;
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + first, blob.begin() + first + 4),
              (std::vector<uint8_t>{10, 0, 0, 0}));
    EXPECT_EQ(at<uint16_t>(blob, first + 16), 2u);
    EXPECT_EQ(blob[first + 18], 8u);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + first + 24, blob.begin() + first + 28),
              (std::vector<uint8_t>{192, 168, 50, 0}));
    EXPECT_EQ(blob[first + 24 + 18], 24u);
}

// Each case changes one field of a valid configuration and expects the exact error text; an
// all-default endpoint fails the same family check as the IPv6 case.
TEST(WireGuardBlob, RefusesWhatTheDriverCannotTake) {
    struct Case {
        const char* name;
        void (*change)(WireGuardConfig&);
        const char* error;
    };
    const Case cases[] = {
        {"no allowed IPs", [](WireGuardConfig& c) { c.allowedIps.clear(); }, "allowedIps is empty"},
        {"IPv6 endpoint", [](WireGuardConfig& c) { c.endpoint.family = 23; },
         "endpoint is not IPv4"},
        {"no endpoint", [](WireGuardConfig& c) { c.endpoint = {}; }, "endpoint is not IPv4"},
    };
    for (const Case& c : cases) {
        WireGuardConfig config = sampleConfig();
        c.change(config);
        std::vector<uint8_t> blob;
        std::string error;
        EXPECT_FALSE(WireGuardApi::buildDriverConfig(driverPartOf(config), blob, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// 240 is 216 plus one 24-byte record. 178956961 records give 4294967280, the largest reachable
// size below 2^32, while one more record or a far larger count is refused.
TEST(WireGuardBlob, SizeBoundIsTheLargestCountThatFitsThirtyTwoBits) {
    uint32_t size = 0;
    ASSERT_TRUE(driverConfigSize(1, size));
    EXPECT_EQ(size, 240u);
    ASSERT_TRUE(driverConfigSize(178956961, size));
    EXPECT_EQ(size, 4294967280u);
    EXPECT_FALSE(driverConfigSize(178956962, size));
    EXPECT_FALSE(driverConfigSize(uint64_t{1} << 40, size));
}

// With nothing registered the first load fails and logs the error code the simulation reports. The
// expected flags value is the two search-directory flags that load() combines.
TEST(WireGuardApiLoad, SearchesOnlyTheProgramAndSystemDirectoriesAndLogsTheFailure) {
    SimDynamicLibraries libraries;
    Logged log;
    WireGuardApi api(log.logger(), libraries);
    EXPECT_FALSE(api.load());
    EXPECT_FALSE(api.loaded());
    ASSERT_EQ(libraries.loads().size(), 1u);
    EXPECT_EQ(libraries.loads()[0].name, u"wireguard.dll");
    EXPECT_EQ(libraries.loads()[0].flags, 0x00000A00u);
    EXPECT_EQ(log.lines, std::vector<std::string>{"wgapi: LoadLibraryExW(wireguard.dll) err=126"});

    // A failed load is tried again from the start.
    wgtest::Standin standin;
    ASSERT_TRUE(standin.loaded());
    libraries.add(u"wireguard.dll", standin.exportsWithout());
    EXPECT_TRUE(api.load());
    EXPECT_TRUE(api.load());
    EXPECT_EQ(libraries.loads().size(), 2u);
    EXPECT_EQ(log.lines.back(), "wgapi: wireguard.dll loaded");
}

// For each required export in turn, a library without it must leave nothing loaded and log exactly
// that one missing name; adapterNameTaken must then answer false.
TEST(WireGuardApiLoad, AMissingRequiredExportUnloadsTheModule) {
    wgtest::Standin standin;
    ASSERT_TRUE(standin.loaded());
    for (const char* name :
         {"WireGuardCreateAdapter", "WireGuardOpenAdapter", "WireGuardCloseAdapter",
          "WireGuardGetAdapterLUID", "WireGuardSetAdapterState", "WireGuardGetAdapterState",
          "WireGuardSetConfiguration", "WireGuardGetConfiguration",
          "WireGuardGetRunningDriverVersion"}) {
        SimDynamicLibraries libraries;
        libraries.add(u"wireguard.dll", standin.exportsWithout(name));
        Logged log;
        WireGuardApi api(log.logger(), libraries);
        EXPECT_FALSE(api.load()) << name;
        EXPECT_FALSE(api.loaded()) << name;
        EXPECT_EQ(libraries.loadedModules(), 0) << name;
        EXPECT_EQ(log.lines, std::vector<std::string>{std::string("wgapi: GetProcAddress(") + name +
                                                      ") err=127"})
            << name;
        EXPECT_FALSE(api.adapterNameTaken(u"corvel_client")) << name;
    }
}

// The optional logging export may be absent: load still succeeds, the pointer stays null, and the
// log notes it before the success line.
TEST(WireGuardApiLoad, WithoutTheLoggingExportTheLoadStillSucceeds) {
    wgtest::Standin standin;
    ASSERT_TRUE(standin.loaded());
    SimDynamicLibraries libraries;
    libraries.add(u"wireguard.dll", standin.exportsWithout("WireGuardSetAdapterLogging"));
    Logged log;
    WireGuardApi api(log.logger(), libraries);
    EXPECT_TRUE(api.load());
    EXPECT_EQ(api.exports().setAdapterLogging, nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "wgapi: WireGuardSetAdapterLogging unavailable, driver logs disabled",
                             "wgapi: wireguard.dll loaded"}));
}

// The binding against the stand-in driver (in-memory adapters).
class WireGuardApiDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(standin.loaded());
        standin.reset();
        ASSERT_TRUE(api.load());
        adapter = api.exports().createAdapter(u"wgtest0", u"Corvel", nullptr);
        ASSERT_NE(adapter, nullptr);
    }
    void TearDown() override {
        if (adapter != nullptr) {
            api.exports().closeAdapter(adapter);
        }
        standin.reset();
    }

    wgtest::Standin standin;
    Logged log;
    // log is declared before api, so the vector the logger appends to outlives the API.
    WireGuardApi api{log.logger(), platform::nativeDynamicLibraries()};
    wgnt::AdapterHandle adapter = nullptr;
};

// Success leaves the caller's error text as it was. Two gets against one set show a size query
// plus the read-back.
TEST_F(WireGuardApiDriverTest, AppliesAndVerifiesTheConfiguration) {
    std::string error = "untouched";
    EXPECT_TRUE(api.applyDriverConfig(adapter, sampleConfig(), error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(standin.calls("WireGuardSetConfiguration"), 1);
    EXPECT_EQ(standin.calls("WireGuardGetConfiguration"), 2);
}

TEST_F(WireGuardApiDriverTest, EachDriverMisbehaviourHasItsText) {
    struct Case {
        const char* name;
        void (*arrange)(wgtest::Standin&);
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"set refused", [](wgtest::Standin& s) { s.fail("WireGuardSetConfiguration", 87); }, false,
         "SetConfiguration failed, err=87"},
        {"size query fails", [](wgtest::Standin& s) { s.fail("WireGuardGetConfiguration", 6); },
         false, "GetConfiguration size query failed, err=6"},
        {"read-back fails", [](wgtest::Standin& s) { s.fail("WireGuardGetConfiguration", 31, 1); },
         false, "GetConfiguration failed, err=31"},
        {"215 bytes", [](wgtest::Standin& s) { s.quirk("reportedSize", 215); }, false,
         "GetConfiguration returned an impossibly small size"},
        {"216 bytes, one peer", [](wgtest::Standin& s) { s.quirk("hideAllowedIps", 1); }, true, ""},
        {"size query answers success", [](wgtest::Standin& s) { s.quirk("sizeQuerySucceeds", 1); },
         true, ""},
        {"two peers", [](wgtest::Standin& s) { s.quirk("ghostPeers", 1); }, false,
         "driver reports 2 peers, expected 1"},
        {"other key", [](wgtest::Standin& s) { s.quirk("flipPeerKey", 1); }, false,
         "driver peer public key mismatch"},
    };
    // A reported size of 215 is one byte short of the interface and peer records and is refused.
    // Exactly 216 bytes with the allowed IPs hidden still verifies. The read-back case expects the
    // size query to pass and only the read to fail.
    for (const Case& c : cases) {
        standin.fail("WireGuardSetConfiguration", 0);
        standin.fail("WireGuardGetConfiguration", 0);
        for (const char* q :
             {"reportedSize", "hideAllowedIps", "sizeQuerySucceeds", "ghostPeers", "flipPeerKey"}) {
            standin.quirk(q, 0);
        }
        c.arrange(standin);
        std::string error;
        EXPECT_EQ(api.applyDriverConfig(adapter, sampleConfig(), error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(WireGuardApiDriverTest, StatisticsSumEveryPeer) {
    // Three peers with 0, 2 and 1 allowed IPs, set straight through the driver.
    std::vector<uint8_t> blob(80 + 3 * 136 + 3 * 24, 0);
    // The blob is 80 + 3 * 136 + 3 * 24 = 560 bytes: the interface, three peers, and three
    // allowed-IP records in all.
    auto put32 = [&](size_t offset, uint32_t v) { std::memcpy(blob.data() + offset, &v, 4); };
    put32(0, 0x08);  // replace peers
    put32(72, 3);
    size_t offset = 80;
    for (uint32_t count : {0u, 2u, 1u}) {
        put32(offset, 0x21);  // public key, replace allowed IPs
        // The first public-key byte differs per peer (1, 3, 2), so the three public keys differ.
        blob[offset + 8] = static_cast<uint8_t>(count + 1);
        put32(offset + 128, count);
        offset += 136;
        for (uint32_t i = 0; i < count; ++i) {
            blob[offset] = 10;
            blob[offset + 1] = static_cast<uint8_t>(i);
            // Family word 2 and prefix length 16, at the offsets the builder uses.
            blob[offset + 16] = 2;
            blob[offset + 18] = 16;
            offset += 24;
        }
    }
    ASSERT_EQ(offset, blob.size());
    ASSERT_NE(
        api.exports().setConfiguration(adapter, blob.data(), static_cast<uint32_t>(blob.size())),
        0);
    ASSERT_TRUE(standin.setCounters(u"wgtest0", 0, 100, 1));
    ASSERT_TRUE(standin.setCounters(u"wgtest0", 1, 20000, 30));
    ASSERT_TRUE(standin.setCounters(u"wgtest0", 2, 3000000, 500));

    // The expected received total 100 + 20000 + 3000000 = 3020100 and sent total 1 + 30 + 500 =
    // 531 sum every peer, including the one without allowed IPs.
    uint64_t rx = 0;
    uint64_t tx = 0;
    ASSERT_TRUE(api.readStatistics(adapter, rx, tx));
    EXPECT_EQ(rx, 3020100u);
    EXPECT_EQ(tx, 531u);

    // A failed read must leave both outputs at their earlier 7, and a null adapter is refused
    // before any driver call.
    standin.fail("WireGuardGetConfiguration", 5);
    rx = tx = 7;
    EXPECT_FALSE(api.readStatistics(adapter, rx, tx));
    EXPECT_EQ(rx, 7u);
    EXPECT_EQ(tx, 7u);
    EXPECT_FALSE(api.readStatistics(nullptr, rx, tx));
}

TEST_F(WireGuardApiDriverTest, NameTakenOnlyWhileAnAdapterHoldsIt) {
    // wgtest0 is the fixture's own adapter; the probe opens and closes a second handle to it.
    EXPECT_TRUE(api.adapterNameTaken(u"wgtest0"));
    EXPECT_FALSE(api.adapterNameTaken(u"wgtest1"));
    // The probe's handle does not take the adapter with it.
    EXPECT_EQ(standin.adapterCount(), 1);
}

}  // namespace
}  // namespace tarvo::tunnel
