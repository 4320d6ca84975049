/*
 * Reduces a WireGuardConfig to three 64-bit FNV-1a digests and ranks the difference between two
 * such results. computeFingerprint feeds separate Fnv1a hashers for the driver settings, the
 * network settings and the bypass addresses, and allowed IPs go into both the driver and the
 * network hash. compareFingerprints lets a network difference outrank everything and folds a
 * bypass difference into the driver answer.
 */
#include "service/wireguard/wireguard_fingerprint.h"

namespace tarvo::tunnel {

namespace {

class Fnv1a {
  public:
    void bytes(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            // FNV-1a step: XOR the byte in, then multiply by the 64-bit FNV prime, with the
            // multiply wrapping modulo 2^64.
            hash_ = (hash_ ^ data[i]) * 1099511628211ULL;
        }
    }
    template <size_t N>
    void bytes(const std::array<uint8_t, N>& data) {
        bytes(data.data(), N);
    }
    // Integers go in as little-endian bytes, whatever the host.
    void littleEndian(uint64_t value, size_t width) {
        // Lowest byte first: littleEndian(0x1234, 2) feeds 0x34 then 0x12, and bits above width*8
        // are dropped.
        for (size_t i = 0; i < width; ++i) {
            const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
            bytes(&b, 1);
        }
    }
    void prefixes(const std::vector<Ipv4Prefix>& list) {
        // The 8-byte count before the entries keeps list boundaries in the stream, so entries
        // cannot slide between neighbouring lists and still produce the same bytes.
        littleEndian(list.size(), 8);
        for (const auto& p : list) {
            bytes(p.address);
            bytes(&p.prefixLength, 1);
        }
    }
    void addresses(const std::vector<Ipv4Address>& list) {
        littleEndian(list.size(), 8);
        for (const auto& a : list) {
            bytes(a);
        }
    }
    uint64_t value() const { return hash_; }

  private:
    uint64_t hash_ = 14695981039346656037ULL;
};

}  // namespace

WireGuardFingerprint computeFingerprint(const WireGuardConfig& c) {
    Fnv1a driver;
    driver.bytes(c.privateKey);
    driver.bytes(c.peerPublicKey);
    driver.bytes(c.endpoint.address);
    driver.bytes(c.endpoint.port);
    driver.littleEndian(c.persistentKeepalive, 2);
    driver.prefixes(c.allowedIps);

    Fnv1a network;
    network.bytes(c.clientAddress.address);
    network.bytes(&c.clientAddress.prefixLength, 1);
    network.bytes(c.serviceVirtualIp);
    network.littleEndian(static_cast<uint32_t>(c.mtu), 4);
    network.littleEndian(c.tableOff ? 1 : 0, 1);
    network.addresses(c.dnsServers);
    network.prefixes(c.allowedIps);

    Fnv1a bypass;
    bypass.bytes(c.endpointBypassIp);
    bypass.addresses(c.managerIps);
    return {driver.value(), network.value(), bypass.value()};
}

WireGuardChange compareFingerprints(const WireGuardFingerprint& stored,
                                    const WireGuardFingerprint& candidate) {
    if (stored.network != candidate.network) {
        return WireGuardChange::network;
    }
    if (stored.driver != candidate.driver || stored.bypass != candidate.bypass) {
        return WireGuardChange::driver;
    }
    return WireGuardChange::none;
}

}  // namespace tarvo::tunnel
