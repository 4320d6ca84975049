#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/redact.h"

namespace tarvo::tunnel {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

void expectRedacted(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(redactSecrets(c.input), c.expected) << "input: " << c.input;
    }
}

// 32-byte keys in Base64; the first has a "+" inside, the other two begin with "+" and "/".
const std::string kKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
const std::string kPlusKey = "+wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4=";
const std::string kSlashKey = "/wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4=";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Written out again here so that a misspelt or dropped entry in the table shows up.
TEST(Redact, HidesEveryListedNameInAnyCase) {
    const char* hidden[] = {
        "host",
        "endpoint",
        "url",
        "link",
        "path",
        "token",
        "accessToken",
        "refreshToken",
        "password",
        "credential",
        "credentials",
        "offerToken",
        "offerIdToken",
        "deviceId",
        "networkId",
        "productID",
        "productId",
        "priceId",
        "ids",
        "id",
        "loginId",
        "pid",
        "secret",
        "code",
        "email",
        "phone",
        "serial",
        "serialNumber",
        "deviceName",
        "fingerprint",
        "address",
        "ip",
        "ipAddress",
        "authUri",
        "ssid",
        "bssid",
        "mac",
        "imei",
        "imsi",
        "privateKey",
        "private_key",
        "publicKey",
        "public_key",
        "presharedKey",
        "preshared_key",
        "access_token",
        "refresh_token",
        "serviceEndpoint",
        "service_endpoint",
        "network_id",
        "service_virtual_ip",
        "client_virtual_ip",
        "allowedIPs",
        "allowed_ip",
        "dns",
        "serverIp",
        "managerIp",
        "rawServer",
        "rawManager",
        "resolvedServer",
        "resolvedManager",
        "serviceVirtualIP",
        "clientVirtualIP",
        "serviceIp",
        "clientIp",
        "probeHost",
    };
    const char* values[] = {
        "port", "rawPort", "grpcPort", "udpProbePort", "reportedPort", "probePort",
    };
    ASSERT_EQ(std::size(hidden), 66u);
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::string_view placeholder) {
        cases.push_back({name + "=v1", name + "=" + std::string(placeholder)});
        for (auto& ch : name) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        cases.push_back({name + ": v1", name + "=" + std::string(placeholder)});
    };
    for (const char* name : hidden) {
        add(name, "<hidden>");
    }
    for (const char* name : values) {
        add(name, "<value>");
    }
    expectRedacted(cases);
}

TEST(Redact, NamedValues) {
    expectRedacted({
        {"token=abc,next", "token=<hidden>,next"},
        {"TOKEN : abc", "TOKEN=<hidden>"},
        {"Password : x1", "Password=<hidden>"},
        {"sErIaLnUmBeR\t=\t42|rest", "sErIaLnUmBeR=<hidden>|rest"},
        {"token=", "token="},
        {"token= ;", "token= ;"},
        {"token", "token"},
        {"token x=1", "token x=1"},
        {"port=51820", "port=<value>"},
        {"localPort=51820", "localPort=51820"},
        {"local port=51820", "local port=<value>"},
        {"ids=1,2", "ids=<hidden>,2"},
        {"hostname=x", "hostname=x"},
        {"endpointIp=x", "endpointIp=x"},
        {"clientAddress=x", "clientAddress=x"},
        {"_token=x", "_token=x"},
        {"my-token=x", "my-token=<hidden>"},
        {"email=\"a b\"", "email=<hidden> b\""},
        {"token==x", "token=<hidden>"},
        // Each value ends at its own terminator, and the next name starts right after it.
        {"token=a token=b\ttoken=c\rtoken=d\ntoken=e,token=f;token=g|token=h",
         "token=<hidden> token=<hidden>\ttoken=<hidden>\rtoken=<hidden>\ntoken=<hidden>,"
         "token=<hidden>;token=<hidden>|token=<hidden>"},
        // Bytes of 0x80 and above separate words, and never match a letter of a name.
        {"\xC3\xA9token=x", "\xC3\xA9token=<hidden>"},
        {"tok\xC3\xA9n=x", "tok\xC3\xA9n=x"},
    });
}

TEST(Redact, PeerLists) {
    expectRedacted({
        {"peer(abc, def) ok", "peer(<hidden>) ok"},
        {"peer(abc", "peer(abc"},
        {"peer(", "peer("},
        {"peer()", "peer(<hidden>)"},
        {"Peer(abc)", "Peer(abc)"},
        {"mypeer(abc)", "mypeer(<hidden>)"},
        {"peer(a)(b))", "peer(<hidden>)(b))"},
        {"peer(a) peer(b", "peer(<hidden>) peer(b"},
        {"peer(peer(a) peer(b) peer(c", "peer(<hidden>) peer(<hidden>) peer(c"},
    });
}

TEST(Redact, Base64Keys) {
    expectRedacted({
        {kKey, "<key>"},
        {"added " + kKey + " ok", "added <key> ok"},
        {kKey + "tail", "<key>tail"},
        {"x" + kKey, "x" + kKey},
        {"7" + kKey, "7" + kKey},
        {kPlusKey, kPlusKey},
        {kSlashKey, kSlashKey},
        {kKey.substr(1), kKey.substr(1)},
        {kKey.substr(0, 43) + "A", kKey.substr(0, 43) + "A"},
        {"\xC3" + kKey, "\xC3<key>"},
    });
}

TEST(Redact, JsonWebTokens) {
    expectRedacted({
        {"Bearer " + kJwt + " ok", "Bearer <jwt> ok"},
        {"eyJa.b.c.d", "<jwt>.d"},
        {"eyJa.b-_c.d_-e;", "<jwt>;"},
        {"eyJabc.def", "eyJabc.def"},
        {"eyJa.b.", "eyJa.b."},
        {"eyJa..c", "eyJa..c"},
        {"eyJ.b.c", "eyJ.b.c"},
        {"xeyJa.b.c", "xeyJa.b.c"},
        {"EYJa.b.c", "EYJa.b.c"},
    });
}

TEST(Redact, Ipv4Addresses) {
    expectRedacted({
        {"10.0.0.256", "<ip>"},
        {"999.999.999.999", "<ip>"},
        {"1.2.3", "1.2.3"},
        {"1.2.3.4567", "1.2.3.4567"},
        {"1234.1.2.3.4", "1234.<ip>"},
        {"1.2..3.4", "1.2..3.4"},
        {"10.1.2.3/24", "<ip>"},
        {"10.1.2.3/8,", "<ip>,"},
        {"10.1.2.3/24abc", "<ip>/24abc"},
        {"10.1.2.3/123", "<ip>/123"},
        {"10.1.2.3/", "<ip>/"},
        {"10.1.2.3:51820", "<ip>:51820"},
        {"10.1.2.3x", "10.1.2.3x"},
        {"10.1.2.3_", "10.1.2.3_"},
        {"v10.1.2.3", "v10.1.2.3"},
        {"1.2.3.4.5", "<ip>.5"},
        {"from 10.1.2.3, 8.8.8.8\xC3", "from <ip>, <ip>\xC3"},
    });
}

TEST(Redact, BracketedIpv6Addresses) {
    expectRedacted({
        {"[fe80::1]", "[<ip>]"},
        {"[FE80::1]:51820", "[<ip>]:51820"},
        {"[::]", "[<ip>]"},
        {"[:1]", "[<ip>]"},
        {"[[::1]]", "[[<ip>]]"},
        {"[abc]", "[abc]"},
        {"[12:]", "[12:]"},
        {"[:]", "[:]"},
        {"[]", "[]"},
        {"[fe80::1", "[fe80::1"},
        {"[fe80::1%eth0]", "[fe80::1%eth0]"},
        {"[fe80::g]", "[fe80::g]"},
        {"fe80::1", "fe80::1"},
    });
}

// Each step rewrites what the one before produced.
TEST(Redact, StepsRunInOrderOnWholeLines) {
    expectRedacted({
        {"", ""},
        {"state -> connected gen=3", "state -> connected gen=3"},
        {"endpoint=1.2.3.4:51820 mtu=1420", "endpoint=<hidden> mtu=1420"},
        {"wgapi: set config endpoint=1.2.3.4:51820 publicKey=" + kKey +
             " allowedIPs=10.0.0.0/8 port=51820",
         "wgapi: set config endpoint=<hidden> publicKey=<hidden> allowedIPs=<hidden> port=<value>"},
        // The named value swallows the ")" first, leaving the peer list unclosed.
        {"peer(a, host=b) done", "peer(a, host=<hidden> done"},
        {"peer(10.0.0.1, " + kKey + ")", "peer(<hidden>)"},
        {"key " + kKey + " via 10.0.0.1:51820 and [fe80::1]:51820",
         "key <key> via <ip>:51820 and [<ip>]:51820"},
        {"[::ffff:10.0.0.1]", "[::ffff:<ip>]"},
        {"[10.0.0.1]", "[<ip>]"},
    });
}

}  // namespace
}  // namespace tarvo::tunnel
