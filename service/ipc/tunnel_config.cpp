/*
 * Turns an applyConfig Message into tunnel configuration records and checks them. For WireGuard,
 * parseWireGuardConfig fills a binary record field by field and stops at the first bad one, wiping
 * the private key before it returns false. normalizeWireGuardConfig masks allowed prefixes to
 * their network address and sorts and de-duplicates the address lists. validateWireGuardConfig
 * reports the first value the record cannot be used with. parseOnlineConfig copies text unchanged
 * and reads only mtu as a number. Addresses go through a strict dotted-quad parser, lists through
 * a comma splitter that skips empty items.
 */
#include "service/ipc/tunnel_config.h"

#include <algorithm>
#include <cstdlib>

#include "service/ipc/secure_zero.h"
#include "tarvo/platform/base64.h"

namespace tarvo::tunnel {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Inverse of ipv4HostOrder: the most significant byte becomes the first address byte, so
// 0x0A000000 gives 10.0.0.0.
Ipv4Address fromHostOrder(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Appends to out, so earlier entries stay. A bad item fails the whole list but leaves the items
// before it appended. Empty or all-comma text appends nothing and succeeds.
bool parseAddressList(const std::string& text, std::vector<Ipv4Address>& out) {
    for (const auto& item : splitList(text)) {
        Ipv4Address address{};
        if (!parseIpv4Address(item, address)) {
            return false;
        }
        out.push_back(address);
    }
    return true;
}

// Sorted numerically in host order so equal addresses become adjacent for std::unique, which
// compares all four bytes.
void sortUnique(std::vector<Ipv4Address>& list) {
    std::sort(list.begin(), list.end(), [](const Ipv4Address& a, const Ipv4Address& b) {
        return ipv4HostOrder(a) < ipv4HostOrder(b);
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Always returns false, so callers can return reject(...) directly.
bool reject(WireGuardConfig& config, std::string& error, const char* message) {
    // The record is unusable now; do not leave the key in it until it happens to be destroyed.
    wipeKey(config);
    error = message;
    return false;
}

}  // namespace

// Runs for every record, copies and moved-from records included, each wiping its own array.
WireGuardConfig::~WireGuardConfig() {
    wipeKey(*this);
}

void wipeKey(WireGuardConfig& config) {
    // Clears only the private key; the peer key and every other field are left as they are.
    secureZero(config.privateKey.data(), config.privateKey.size());
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    size_t start = 0;
    // Uses <= so the empty remainder after a trailing comma is visited and skipped. The loop stops
    // once start passes the end. For ",a,, b ," the items are "a" and " b ".
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // Skips empty items; nothing is trimmed, so surrounding spaces stay and later make address
        // parsing fail.
        if (end > start) {
            items.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return items;
}

bool parseIpv4Address(std::string_view text, Ipv4Address& out) {
    Ipv4Address result{};
    size_t i = 0;
    // Each of the four parts needs a dot before it, except the first, then at least one digit.
    for (size_t part = 0; part < result.size(); ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
        // Rejects signs, spaces, a missing part and empty parts such as "1..3.4".
        if (i >= text.size() || !isDigit(text[i])) {
            return false;
        }
        if (text[i] == '0' && i + 1 < text.size() && isDigit(text[i + 1])) {
            return false;  // leading zeros would read as octal elsewhere
        }
        unsigned value = 0;
        while (i < text.size() && isDigit(text[i])) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked after each digit, so a long digit run fails before value can overflow;
            // "1000" fails at its fourth digit.
            if (value > 255) {
                return false;
            }
            ++i;
        }
        result[part] = static_cast<uint8_t>(value);
    }
    // Anything left over fails the parse, such as a fifth part, a trailing dot, a space or a NUL
    // byte.
    if (i != text.size()) {
        return false;
    }
    // out is written only on success.
    out = result;
    return true;
}

bool parseIpv4Prefix(std::string_view text, Ipv4Prefix& out) {
    // With no slash, npos makes substr take the whole text as the address.
    const size_t slash = text.find('/');
    Ipv4Prefix result;
    if (!parseIpv4Address(text.substr(0, slash), result.address)) {
        return false;
    }
    if (slash == std::string_view::npos) {
        result.prefixLength = 32;
    } else {
        const std::string rest(text.substr(slash + 1));
        // Only an empty length is refused outright. "x" reads as 0 because strtoll converts
        // nothing, and "24abc" reads as 24.
        if (rest.empty()) {
            return false;
        }
        // strtol's reading; a 64-bit read keeps huge values huge instead of wrapping, and a
        // negative length is out of range like its unsigned reinterpretation would be.
        const long long length = std::strtoll(rest.c_str(), nullptr, 10);
        if (length < 0 || length > 32) {
            return false;
        }
        result.prefixLength = static_cast<uint8_t>(length);
    }
    out = result;
    return true;
}

// Never fails. Absent fields become empty strings, and mtu becomes 0 when absent or unparsable.
// The cast keeps the low 32 bits, so 2^32 + 1400 reads as 1400.
OnlineConfig parseOnlineConfig(const Message& request) {
    OnlineConfig config;
    config.provider = getField(request, "provider");
    config.endpoint = getField(request, "endpoint");
    config.hostKey = getField(request, "hostKey");
    config.managerIps = getField(request, "managerIps");
    config.clientVirtualIp = getField(request, "clientVirtualIp");
    config.serviceVirtualIp = getField(request, "serviceVirtualIp");
    config.proxyCidrs = getField(request, "proxyCidrs");
    config.dnsServers = getField(request, "dnsServers");
    config.mtu = static_cast<int32_t>(getIntField(request, "mtu", 0));
    return config;
}

bool parseWireGuardConfig(const Message& request, WireGuardConfig& config, std::string& error) {
    // Checked first, so a wrong-sized blob is reported before any field, even a bad address.
    if (request.blob.size() != config.privateKey.size()) {
        return reject(config, error, "private key blob must be exactly 32 bytes");
    }
    std::copy(request.blob.begin(), request.blob.end(), config.privateKey.begin());

    const std::string peerKey = getField(request, "peerPublicKey");
    std::array<uint8_t, 32> peerKeyBytes{};
    size_t written = 0;
    // Needs exactly 32 decoded bytes; an absent field reads as empty and is refused before
    // decoding.
    if (peerKey.empty() || !platform::decodeBase64(peerKey, peerKeyBytes, written) ||
        written != peerKeyBytes.size()) {
        return reject(config, error, "peer public key is not 32 bytes of base64");
    }
    config.peerPublicKey = peerKeyBytes;

    Ipv4Address endpointIp{};
    if (!parseIpv4Address(getField(request, "endpointIp"), endpointIp)) {
        return reject(config, error, "endpointIp is not a valid IPv4 address");
    }
    // Absent or non-numeric text gives 0, which the range check refuses. The 64-bit read keeps
    // 4294967739 above 65535 instead of wrapping, and trailing text is ignored, so "443abc" gives
    // 443.
    const int64_t port = getIntField(request, "endpointPort", 0);
    if (port < 1 || port > 65535) {
        return reject(config, error, "endpointPort out of range");
    }
    config.endpoint = SockaddrInet{};
    config.endpoint.family = kAfInet;
    // Network order, high byte first: 51820 is 0xCA6C, stored as 0xCA then 0x6C.
    config.endpoint.port = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    config.endpoint.address = endpointIp;
    config.endpointBypassIp = endpointIp;

    // An absent or empty allowedIps yields no prefixes here; validation refuses the empty list.
    for (const auto& item : splitList(getField(request, "allowedIps"))) {
        Ipv4Prefix prefix;
        if (!parseIpv4Prefix(item, prefix)) {
            return reject(config, error, "allowedIps contains an invalid prefix");
        }
        config.allowedIps.push_back(prefix);
    }
    // Without a slash the client address gets prefix 32.
    if (!parseIpv4Prefix(getField(request, "clientAddress"), config.clientAddress)) {
        return reject(config, error, "clientAddress is not a valid CIDR");
    }
    if (!parseIpv4Address(getField(request, "serviceVirtualIp"), config.serviceVirtualIp)) {
        return reject(config, error, "serviceVirtualIp is not a valid IPv4 address");
    }
    // dnsServers and managerIps may be absent or empty, but a single item that is not a strict
    // address fails the whole field.
    if (!parseAddressList(getField(request, "dnsServers"), config.dnsServers)) {
        return reject(config, error, "dnsServers contains an invalid address");
    }
    if (!parseAddressList(getField(request, "managerIps"), config.managerIps)) {
        return reject(config, error, "managerIps contains an invalid address");
    }

    // Not range-checked here; validation accepts 0 or 1280 through 9000.
    config.mtu = static_cast<int32_t>(getIntField(request, "mtu", 0));
    // Any nonzero number sets the flag, including 2.
    config.tableOff = getIntField(request, "tableOff", 0) != 0;
    const int64_t keepalive = getIntField(request, "persistentKeepalive", 15);
    // Negative values become 0, and values above 65535 keep only their low 16 bits, so 70000
    // becomes 4464. Absent or unparsable text gives 15.
    config.persistentKeepalive = keepalive < 0 ? 0 : static_cast<uint16_t>(keepalive);
    return true;
}

void normalizeWireGuardConfig(WireGuardConfig& config) {
    for (auto& prefix : config.allowedIps) {
        // Length 32 keeps every bit. Lengths above 32 are left unmasked for validation to report.
        if (prefix.prefixLength < 32) {
            const uint32_t mask =
                prefix.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefix.prefixLength);
            prefix.address = fromHostOrder(ipv4HostOrder(prefix.address) & mask);
        }
    }
    auto& allowed = config.allowedIps;
    std::sort(allowed.begin(), allowed.end(), [](const Ipv4Prefix& a, const Ipv4Prefix& b) {
        const uint32_t x = ipv4HostOrder(a.address);
        const uint32_t y = ipv4HostOrder(b.address);
        return x != y ? x < y : a.prefixLength < b.prefixLength;
    });
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    sortUnique(config.dnsServers);
    sortUnique(config.managerIps);
}

bool validateWireGuardConfig(const WireGuardConfig& config, std::string& error) {
    const char* message = nullptr;
    // Checks run in this fixed order and only the first failure is reported, so a
    // default-constructed record fails on its private key.
    if (allZero(config.privateKey)) {
        message = "private key is all zero";
    } else if (allZero(config.peerPublicKey)) {
        message = "peer public key is all zero";
    } else if (config.endpoint.family != kAfInet) {
        message = "endpoint is not IPv4";
    } else if (portHostOrder(config.endpoint) == 0) {
        message = "endpoint port is zero";
    } else if (config.allowedIps.empty()) {
        message = "allowedIps is empty";
    } else if (std::any_of(config.allowedIps.begin(), config.allowedIps.end(),
                           [](const Ipv4Prefix& p) { return p.prefixLength > 32; })) {
        message = "allowedIps prefix length exceeds 32";
    } else if (ipv4IsZero(config.clientAddress.address)) {
        message = "client address is zero";
    } else if (config.clientAddress.prefixLength < 1 || config.clientAddress.prefixLength > 32) {
        message = "client address prefix length out of range";
    } else if (ipv4IsZero(config.serviceVirtualIp)) {
        message = "service virtual ip is zero";
    } else if (config.mtu != 0 && (config.mtu < 1280 || config.mtu > 9000)) {
        message = "mtu out of range";
    } else if (ipv4IsZero(config.endpointBypassIp)) {
        message = "endpoint bypass ip is zero";
    }
    if (message != nullptr) {
        error = message;
        return false;
    }
    return true;
}

}  // namespace tarvo::tunnel
