// libFuzzer target: the payload decoder and, behind it, the WireGuard configuration parser.
// Beyond "no crash, no leak" it checks that every accepted payload encodes back to the same
// bytes and that normalisation leaves the lists in the promised shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/ipc/message.h"
#include "service/ipc/secure_zero.h"
#include "service/ipc/tunnel_config.h"

using namespace tarvo::tunnel;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ipc_fuzz: %s\n", what);
    std::abort();
}

bool endsWith(const uint8_t* data, size_t size, const std::vector<uint8_t>& head,
              std::string_view tail) {
    return size == head.size() + tail.size() && std::memcmp(data, head.data(), head.size()) == 0 &&
           std::memcmp(data + head.size(), tail.data(), tail.size()) == 0;
}

void checkNormalized(const WireGuardConfig& c) {
    for (size_t i = 0; i < c.allowedIps.size(); ++i) {
        const Ipv4Prefix& p = c.allowedIps[i];
        if (p.prefixLength < 32 && p.prefixLength > 0 &&
            (ipv4HostOrder(p.address) & ~(~uint32_t{0} << (32 - p.prefixLength))) != 0) {
            fail("host bits left in an allowed prefix");
        }
        if (p.prefixLength == 0 && !ipv4IsZero(p.address)) {
            fail("a /0 prefix kept its address");
        }
        if (i > 0) {
            const Ipv4Prefix& q = c.allowedIps[i - 1];
            const uint32_t a = ipv4HostOrder(q.address);
            const uint32_t b = ipv4HostOrder(p.address);
            if (a > b || (a == b && q.prefixLength >= p.prefixLength)) {
                fail("allowed prefixes not sorted and unique");
            }
        }
    }
    for (const auto* list : {&c.dnsServers, &c.managerIps}) {
        for (size_t i = 1; i < list->size(); ++i) {
            if (ipv4HostOrder((*list)[i - 1]) >= ipv4HostOrder((*list)[i])) {
                fail("address list not sorted and unique");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Message message;
    if (!decodeMessage(data, size, message)) {
        return 0;
    }

    // Decoding drops only a trailing separator and an empty blob segment; anything else that
    // decodes must come back byte for byte.
    std::vector<uint8_t> encoded = encodeMessage(message);
    if (!endsWith(data, size, encoded, "") && !endsWith(data, size, encoded, "\x1F") &&
        !endsWith(data, size, encoded,
                  "\x1F"
                  "blob=")) {
        fail("encode(decode(x)) differs from x");
    }
    Message again;
    if (!decodeMessage(encoded, again) || again.type != message.type ||
        again.fields != message.fields || again.blob != message.blob) {
        fail("decode(encode(m)) differs from m");
    }
    secureZero(encoded);
    secureZero(again.blob);

    WireGuardConfig config;
    std::string error;
    if (parseWireGuardConfig(message, config, error)) {
        normalizeWireGuardConfig(config);
        checkNormalized(config);
        if (!validateWireGuardConfig(config, error) && error.empty()) {
            fail("validation failed without a message");
        }
    } else if (error.empty()) {
        fail("parse failed without a message");
    }
    (void)parseOnlineConfig(message);
    secureZero(message.blob);
    return 0;
}
