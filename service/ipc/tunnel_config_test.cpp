/*
 * Tests WireGuard and SSH configuration parsing from Message requests. The cases cover a complete
 * valid request, the first-error message for each bad field, C-library number rules, strict
 * addresses and lenient prefix lengths, list splitting, normalization, validation order, and key
 * wiping. Most cases start from validRequest and change one field with setField, so each case
 * exercises one step of parseWireGuardConfig and relies on every other field staying valid.
 */
#include "service/ipc/tunnel_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::tunnel {
namespace {

const std::string kPeerKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

// Bytes 0xA0 through 0xBF, non-zero throughout, so a copied key is easy to tell from a wiped one.
std::vector<uint8_t> privateKeyBytes() {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return key;
}

// Replaces the first field named `key`, or appends it; nullopt removes every such field.
void setField(Message& m, const std::string& key, const std::optional<std::string>& value) {
    // Looked up before any erase; the iterator is used only on the branches that do not erase.
    auto it = std::find_if(m.fields.begin(), m.fields.end(),
                           [&](const auto& f) { return f.first == key; });
    if (!value) {
        // Removes every field with the key, so an absent key stays absent even if validRequest
        // ever repeats it.
        std::erase_if(m.fields, [&](const auto& f) { return f.first == key; });
    } else if (it != m.fields.end()) {
        it->second = *value;
    } else {
        m.add(key, *value);
    }
}

// Every field passes parsing and validation, so a case that changes one field fails on that field
// alone.
Message validRequest() {
    Message m;
    m.type = "applyConfig";
    m.add("provider", "wireguard")
        .add("peerPublicKey", kPeerKey)
        .add("endpointIp", "203.0.113.7")
        .add("endpointPort", "51820")
        .add("allowedIps", "192.168.1.0/24,10.0.0.0/8")
        .add("clientAddress", "10.8.0.2/24")
        .add("serviceVirtualIp", "10.8.0.1")
        .add("dnsServers", "10.8.0.1,9.9.9.9")
        .add("managerIps", "198.51.100.4")
        .add("mtu", "1420")
        .add("tableOff", "0")
        .add("persistentKeepalive", "25");
    m.blob = privateKeyBytes();
    return m;
}

// Decimal parts without padding, the same form parseIpv4Address accepts.
std::string text(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}
std::string text(const Ipv4Prefix& p) {
    return text(p.address) + "/" + std::to_string(p.prefixLength);
}
template <class T>
std::vector<std::string> texts(const std::vector<T>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.push_back(text(item));
    }
    return out;
}

// Checks all 32 key bytes, as a rejected or destroyed record must leave them.
bool keyIsZero(const WireGuardConfig& c) {
    return std::all_of(c.privateKey.begin(), c.privateKey.end(), [](uint8_t b) { return b == 0; });
}

TEST(WireGuardConfigParse, FillsEveryFieldOfACompleteRequest) {
    WireGuardConfig c;
    std::string error;
    ASSERT_TRUE(parseWireGuardConfig(validRequest(), c, error)) << error;

    const auto key = privateKeyBytes();
    EXPECT_TRUE(std::equal(c.privateKey.begin(), c.privateKey.end(), key.begin()));
    for (size_t i = 0; i < c.peerPublicKey.size(); ++i) {
        // The decoded peer key must equal bytes 1 through 32 in order.
        EXPECT_EQ(c.peerPublicKey[i], i + 1);
    }
    // The endpoint's byte image is what the driver blob copies.
    uint8_t image[28];
    std::memcpy(image, &c.endpoint, sizeof image);
    // The family bytes 2, 0 assume a little-endian host, then port 51820 as 0xCA 0x6C, then
    // 203.0.113.7. The remaining 20 bytes must be zero.
    const uint8_t expected[28] = {2, 0, 0xCA, 0x6C, 203, 0, 113, 7};
    EXPECT_EQ(0, std::memcmp(image, expected, sizeof image));
    EXPECT_EQ(portHostOrder(c.endpoint), 51820);
    EXPECT_EQ(text(c.endpointBypassIp), "203.0.113.7");
    // The request's order is kept; sorting happens only in normalization.
    EXPECT_EQ(texts(c.allowedIps), (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8"}));
    EXPECT_EQ(text(c.clientAddress), "10.8.0.2/24");
    EXPECT_EQ(text(c.serviceVirtualIp), "10.8.0.1");
    EXPECT_EQ(texts(c.dnsServers), (std::vector<std::string>{"10.8.0.1", "9.9.9.9"}));
    EXPECT_EQ(texts(c.managerIps), (std::vector<std::string>{"198.51.100.4"}));
    EXPECT_EQ(c.mtu, 1420);
    EXPECT_FALSE(c.tableOff);
    EXPECT_EQ(c.persistentKeepalive, 25);
    // A fully parsed valid request also passes validation without normalization.
    EXPECT_TRUE(validateWireGuardConfig(c, error)) << error;
}

TEST(WireGuardConfigParse, StopsAtTheFirstBadFieldWithItsMessage) {
    struct Case {
        std::string key;  // "blob" changes the blob's size instead of a field
        std::optional<std::string> value;
        std::string message;
    };
    const std::string blobMsg = "private key blob must be exactly 32 bytes";
    const std::string peerMsg = "peer public key is not 32 bytes of base64";
    const std::string ipMsg = "endpointIp is not a valid IPv4 address";
    const std::string portMsg = "endpointPort out of range";
    const std::string allowedMsg = "allowedIps contains an invalid prefix";
    const std::string clientMsg = "clientAddress is not a valid CIDR";
    const std::string serviceMsg = "serviceVirtualIp is not a valid IPv4 address";
    const std::string dnsMsg = "dnsServers contains an invalid address";
    const std::string managerMsg = "managerIps contains an invalid address";
    // Covers blob sizes around 32; peer keys that are absent, empty, 31 or 33 bytes, or hold a '_'
    // the decoder refuses; endpoint addresses that are short, over 255, zero-padded or host names;
    // ports out of range, negative, absent or beyond 32 bits; lists with spaces or a bad item; and
    // prefixes that are empty, negative or over 32.
    const Case cases[] = {
        {"blob", "0", blobMsg},
        {"blob", "31", blobMsg},
        {"blob", "33", blobMsg},
        {"peerPublicKey", std::nullopt, peerMsg},
        {"peerPublicKey", "", peerMsg},
        {"peerPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", peerMsg},  // 31 bytes
        {"peerPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", peerMsg},  // 33 bytes
        {"peerPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy_=", peerMsg},
        {"endpointIp", std::nullopt, ipMsg},
        {"endpointIp", "203.0.113", ipMsg},
        {"endpointIp", "203.0.113.256", ipMsg},
        {"endpointIp", "203.0.113.07", ipMsg},
        {"endpointIp", "vpn.example.com", ipMsg},
        {"endpointPort", "0", portMsg},
        {"endpointPort", "65536", portMsg},
        {"endpointPort", "-1", portMsg},
        {"endpointPort", "abc", portMsg},
        {"endpointPort", std::nullopt, portMsg},
        {"endpointPort", "4294967739", portMsg},  // would wrap to 443 in 32 bits
        {"allowedIps", "10.0.0.0/8, 192.168.1.0/24", allowedMsg},
        {"allowedIps", "10.0.0.0/33", allowedMsg},
        {"allowedIps", "10.0.0.0/", allowedMsg},
        {"allowedIps", "10.0.0/8", allowedMsg},
        {"clientAddress", std::nullopt, clientMsg},
        {"clientAddress", "10.8.0.2/-1", clientMsg},
        {"serviceVirtualIp", std::nullopt, serviceMsg},
        {"serviceVirtualIp", "10.8.0.1/32", serviceMsg},
        {"dnsServers", "9.9.9.9,1.1.1", dnsMsg},
        {"dnsServers", "9.9.9.9, 1.1.1.1", dnsMsg},
        {"managerIps", "198.51.100.4/32", managerMsg},
    };
    // Each case gets a fresh valid request and a fresh record, so no key or error carries over
    // between cases.
    for (const auto& c : cases) {
        Message request = validRequest();
        if (c.key == "blob") {
            // Resized rather than replaced, so 31 and 33 keep most of the valid key and still
            // fail; added bytes are 0x11.
            request.blob.resize(std::stoul(*c.value), 0x11);
        } else {
            setField(request, c.key, c.value);
        }
        WireGuardConfig config;
        std::string error;
        // The streamed key names the failing case in the output.
        EXPECT_FALSE(parseWireGuardConfig(request, config, error)) << c.key;
        EXPECT_EQ(error, c.message) << c.key << "=" << c.value.value_or("(absent)");
        EXPECT_TRUE(keyIsZero(config)) << c.key;  // a rejected record keeps no key
    }

    // Steps run in order: a bad blob is reported before a bad address.
    Message request = validRequest();
    // An empty blob plus a bad address: the blob is checked first, so its message is the one
    // reported.
    request.blob.clear();
    setField(request, "endpointIp", "x");
    WireGuardConfig config;
    std::string error;
    EXPECT_FALSE(parseWireGuardConfig(request, config, error));
    EXPECT_EQ(error, blobMsg);
}

TEST(WireGuardConfigParse, ReadsNumbersWithCLibraryRules) {
    struct Case {
        std::string key;
        std::optional<std::string> value;
        std::function<void(const WireGuardConfig&)> check;
    };
    // All of these parse. Trailing text after digits is ignored, and absent numbers take their
    // defaults: keepalive 15, mtu 0, tableOff false.
    const Case cases[] = {
        {"endpointPort", "443abc",
         [](const WireGuardConfig& c) { EXPECT_EQ(portHostOrder(c.endpoint), 443); }},
        {"persistentKeepalive", std::nullopt,
         [](const WireGuardConfig& c) { EXPECT_EQ(c.persistentKeepalive, 15); }},
        {"persistentKeepalive", "-5",
         [](const WireGuardConfig& c) { EXPECT_EQ(c.persistentKeepalive, 0); }},
        {"persistentKeepalive", "70000",
         [](const WireGuardConfig& c) { EXPECT_EQ(c.persistentKeepalive, 4464); }},
        {"persistentKeepalive", "0",
         [](const WireGuardConfig& c) { EXPECT_EQ(c.persistentKeepalive, 0); }},
        {"mtu", std::nullopt, [](const WireGuardConfig& c) { EXPECT_EQ(c.mtu, 0); }},
        {"tableOff", "2", [](const WireGuardConfig& c) { EXPECT_TRUE(c.tableOff); }},
        {"tableOff", std::nullopt, [](const WireGuardConfig& c) { EXPECT_FALSE(c.tableOff); }},
        {"allowedIps", ",10.0.0.0/24abc,,10.1.0.0/x,",
         [](const WireGuardConfig& c) {
             // Empty items between commas are skipped, "24abc" reads as 24 and "x" as 0, so no
             // item is refused.
             EXPECT_EQ(texts(c.allowedIps),
                       (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/0"}));
         }},
        {"allowedIps", "", [](const WireGuardConfig& c) { EXPECT_TRUE(c.allowedIps.empty()); }},
        {"clientAddress", "10.8.0.2",
         [](const WireGuardConfig& c) { EXPECT_EQ(text(c.clientAddress), "10.8.0.2/32"); }},
        {"dnsServers", std::nullopt,
         [](const WireGuardConfig& c) { EXPECT_TRUE(c.dnsServers.empty()); }},
        {"managerIps", "", [](const WireGuardConfig& c) { EXPECT_TRUE(c.managerIps.empty()); }},
    };
    for (const auto& c : cases) {
        // Attaches the case name to any failure raised inside the check lambda.
        SCOPED_TRACE(c.key + "=" + c.value.value_or("(absent)"));
        Message request = validRequest();
        setField(request, c.key, c.value);
        WireGuardConfig config;
        std::string error;
        ASSERT_TRUE(parseWireGuardConfig(request, config, error)) << error;
        c.check(config);
    }
}

TEST(WireGuardConfigParse, AddressesFollowInetPtonRules) {
    struct Case {
        std::string text;
        std::optional<Ipv4Address> expected;
    };
    // Only plain dotted quads pass; hex, signs, spaces, missing or extra parts, leading zeros and
    // a trailing NUL all fail.
    const Case cases[] = {
        {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
        {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
        {"10.0.20.3", Ipv4Address{10, 0, 20, 3}},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {".1.2.3.4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.00", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1234", std::nullopt},
        {std::string("1.2.3.4\0", 8), std::nullopt},
    };
    for (const auto& c : cases) {
        Ipv4Address out{9, 9, 9, 9};
        const bool ok = parseIpv4Address(c.text, out);
        ASSERT_EQ(ok, c.expected.has_value()) << "[" << c.text << "]";
        EXPECT_EQ(out, c.expected.value_or(Ipv4Address{9, 9, 9, 9})) << "[" << c.text << "]";
    }
}

TEST(WireGuardConfigParse, PrefixesReadTheLengthLikeStrtol) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // After the slash strtoll skips leading whitespace, takes a sign and stops at the first
    // non-digit, so "/ +8" is 8 and "/1/2" is 1. An empty length, negatives and values above 32
    // fail, and the 64-bit read keeps 4294967296 out of range.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.0.0.1", "10.0.0.1/32"},
        {"10.0.0.0/0", "10.0.0.0/0"},
        {"10.0.0.0/32", "10.0.0.0/32"},
        {"1.2.3.4/24abc", "1.2.3.4/24"},
        {"1.2.3.4/x", "1.2.3.4/0"},
        {"1.2.3.4/ +8", "1.2.3.4/8"},
        {"1.2.3.4/1/2", "1.2.3.4/1"},
        {"1.2.3.4/", std::nullopt},
        {"1.2.3.4/33", std::nullopt},
        {"1.2.3.4/-1", std::nullopt},
        {"1.2.3.4/4294967296", std::nullopt},  // would wrap to 0 as a 32-bit unsigned
        {"/8", std::nullopt},
        {"1.2.3.4 /8", std::nullopt},
    };
    for (const auto& c : cases) {
        Ipv4Prefix out;
        const bool ok = parseIpv4Prefix(c.text, out);
        ASSERT_EQ(ok, c.expected.has_value()) << c.text;
        if (ok) {
            EXPECT_EQ(text(out), *c.expected) << c.text;
        }
    }
}

TEST(WireGuardConfigParse, SplitListSkipsEmptyItemsAndTrimsNothing) {
    EXPECT_TRUE(splitList("").empty());
    // Two commas give three empty items, all skipped.
    EXPECT_TRUE(splitList(",,").empty());
    EXPECT_EQ(splitList("a"), (std::vector<std::string>{"a"}));
    // Spaces inside an item are kept.
    EXPECT_EQ(splitList(",a,, b ,"), (std::vector<std::string>{"a", " b "}));
}

TEST(WireGuardConfigNormalize, ClearsHostBitsSortsInHostOrderAndDropsDuplicates) {
    struct Case {
        std::string allowedIps;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"10.1.2.3/8,10.0.0.0/8", {"10.0.0.0/8"}},
        {"2.0.0.1/32,1.0.0.2/32", {"1.0.0.2/32", "2.0.0.1/32"}},
        {"10.0.0.0/16,10.0.0.0/8,10.0.0.0/16", {"10.0.0.0/8", "10.0.0.0/16"}},
        {"8.8.8.8/0", {"0.0.0.0/0"}},
        {"192.168.1.255/31,192.168.1.255/1", {"128.0.0.0/1", "192.168.1.254/31"}},
        {"10.1.2.3/32", {"10.1.2.3/32"}},
    };
    for (const auto& c : cases) {
        Message request = validRequest();
        setField(request, "allowedIps", c.allowedIps);
        WireGuardConfig config;
        std::string error;
        // Parsing keeps the request's order and host bits; only normalization changes them.
        ASSERT_TRUE(parseWireGuardConfig(request, config, error)) << error;
        normalizeWireGuardConfig(config);
        EXPECT_EQ(texts(config.allowedIps), c.expected) << c.allowedIps;
    }

    Message request = validRequest();
    setField(request, "dnsServers", "8.8.8.8,1.1.1.1,8.8.8.8");
    setField(request, "managerIps", "2.0.0.1,1.0.0.2,2.0.0.1");
    WireGuardConfig config;
    std::string error;
    ASSERT_TRUE(parseWireGuardConfig(request, config, error)) << error;
    config.allowedIps.push_back({{10, 9, 9, 9}, 40});  // only validation may judge this one
    normalizeWireGuardConfig(config);
    EXPECT_EQ(texts(config.dnsServers), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(texts(config.managerIps), (std::vector<std::string>{"1.0.0.2", "2.0.0.1"}));
    EXPECT_EQ(texts(config.allowedIps),
              (std::vector<std::string>{"10.0.0.0/8", "10.9.9.9/40", "192.168.1.0/24"}));
}

TEST(WireGuardConfigValidate, ReportsTheFirstUnusableField) {
    using RequestChange = std::function<void(Message&)>;
    using RecordChange = std::function<void(WireGuardConfig&)>;
    struct Case {
        std::string name;
        RequestChange request;
        RecordChange record;
        std::string message;  // empty: valid
    };
    // Captures key and value by copy, so the returned change stays valid after the call that built
    // it.
    auto field = [](std::string key, std::string value) -> RequestChange {
        return [=](Message& m) { setField(m, key, value); };
    };
    // Request changes go through parsing. Record changes set values parsing never produces, such
    // as another family, port zero, prefix 33 or client /33, and are applied after normalization.
    // The cases with an empty message are the mtu edges that must pass.
    const Case cases[] = {
        {"zero private key", [](Message& m) { m.blob.assign(32, 0); }, nullptr,
         "private key is all zero"},
        {"zero peer key", field("peerPublicKey", std::string(43, 'A') + "="), nullptr,
         "peer public key is all zero"},
        {"family", nullptr, [](WireGuardConfig& c) { c.endpoint.family = 23; },
         "endpoint is not IPv4"},
        {"port", nullptr,
         [](WireGuardConfig& c) {
             // Parsing refuses port 0, so only a direct record change can reach this check.
             c.endpoint.port = {0, 0};
         },
         "endpoint port is zero"},
        {"no allowed ips", field("allowedIps", ""), nullptr, "allowedIps is empty"},
        {"allowed prefix 33", nullptr,
         [](WireGuardConfig& c) {
             // Appended after normalization so the masking and sort never see it.
             c.allowedIps.push_back({{10, 0, 0, 0}, 33});
         },
         "allowedIps prefix length exceeds 32"},
        {"client zero", field("clientAddress", "0.0.0.0/24"), nullptr, "client address is zero"},
        {"client /0", field("clientAddress", "10.8.0.2/0"), nullptr,
         "client address prefix length out of range"},
        {"client /33", nullptr, [](WireGuardConfig& c) { c.clientAddress.prefixLength = 33; },
         "client address prefix length out of range"},
        {"service zero", field("serviceVirtualIp", "0.0.0.0"), nullptr,
         "service virtual ip is zero"},
        {"mtu 1279", field("mtu", "1279"), nullptr, "mtu out of range"},
        {"mtu 9001", field("mtu", "9001"), nullptr, "mtu out of range"},
        {"mtu -1", field("mtu", "-1"), nullptr, "mtu out of range"},
        {"mtu 0", field("mtu", "0"), nullptr, ""},
        {"mtu 1280", field("mtu", "1280"), nullptr, ""},
        {"mtu 9000", field("mtu", "9000"), nullptr, ""},
        {"endpoint 0.0.0.0", field("endpointIp", "0.0.0.0"), nullptr, "endpoint bypass ip is zero"},
    };
    for (const auto& c : cases) {
        Message request = validRequest();
        if (c.request) {
            c.request(request);
        }
        WireGuardConfig config;
        std::string error;
        // Every case must parse; the failure under test is left for validation.
        ASSERT_TRUE(parseWireGuardConfig(request, config, error)) << c.name << ": " << error;
        normalizeWireGuardConfig(config);
        if (c.record) {
            c.record(config);
        }
        // Cleared so a passing case shows validation writes no message.
        error.clear();
        EXPECT_EQ(validateWireGuardConfig(config, error), c.message.empty()) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }

    std::string error;
    // A default record fails first on its all-zero private key, the first check in order.
    EXPECT_FALSE(validateWireGuardConfig(WireGuardConfig{}, error));
    EXPECT_EQ(error, "private key is all zero");
}

TEST(WireGuardConfigKey, IsZeroedByWipeKeyAndOnDestruction) {
    WireGuardConfig c;
    c.privateKey.fill(0x5A);
    // wipeKey works on a live record, independent of destruction.
    wipeKey(c);
    EXPECT_TRUE(keyIsZero(c));

    // Destroy in place and look at the storage the key occupied.
    alignas(WireGuardConfig) unsigned char storage[sizeof(WireGuardConfig)];
    // Placement new lets the test run the destructor without freeing the storage, so the bytes the
    // key held can still be read.
    auto* config = new (storage) WireGuardConfig;
    config->privateKey.fill(0x5A);
    // The key's offset within the object is measured rather than assumed.
    const size_t offset = reinterpret_cast<unsigned char*>(config->privateKey.data()) - storage;
    config->~WireGuardConfig();
    // Only the 32 key bytes are checked; the rest of the storage is not examined.
    EXPECT_TRUE(std::all_of(storage + offset, storage + offset + 32,
                            [](unsigned char b) { return b == 0; }));
}

TEST(OnlineConfigParse, CopiesTextUnchangedAndNeverFails) {
    Message request;
    request.type = "applyConfig";
    // Values that WireGuard parsing would refuse, such as a host-name endpoint and a list with
    // spaces, are kept as text.
    request.add("provider", "ssh")
        .add("endpoint", "vpn.example.com:22")
        .add("hostKey", "ssh-ed25519 AAAA")
        .add("managerIps", "10.0.0.1, 10.0.0.2")
        .add("clientVirtualIp", "not an ip")
        .add("proxyCidrs", "10.0.0.0/8")
        .add("dnsServers", "")
        .add("mtu", "1400xyz");
    const OnlineConfig c = parseOnlineConfig(request);
    EXPECT_EQ(c.provider, "ssh");
    EXPECT_EQ(c.endpoint, "vpn.example.com:22");
    EXPECT_EQ(c.hostKey, "ssh-ed25519 AAAA");
    EXPECT_EQ(c.managerIps, "10.0.0.1, 10.0.0.2");
    EXPECT_EQ(c.clientVirtualIp, "not an ip");
    // An absent field reads as an empty string.
    EXPECT_EQ(c.serviceVirtualIp, "");
    EXPECT_EQ(c.proxyCidrs, "10.0.0.0/8");
    EXPECT_EQ(c.dnsServers, "");
    // mtu is the one number read, and "1400xyz" gives 1400.
    EXPECT_EQ(c.mtu, 1400);

    setField(request, "mtu", "4294968696");  // 2^32 + 1400: truncated to 32 bits
    EXPECT_EQ(parseOnlineConfig(request).mtu, 1400);
    // An empty request gives all empty strings and mtu 0, equal to a default record.
    EXPECT_EQ(parseOnlineConfig(Message{}), OnlineConfig{});
}

}  // namespace
}  // namespace tarvo::tunnel
