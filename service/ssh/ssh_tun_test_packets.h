#pragma once

// IPv4 packets and frames for the SSH client's unit tests.
#include <cstdint>
#include <vector>

#include "service/ssh/ssh_tun_frames.h"

namespace tarvo::tunnel::test_packets {

using Bytes = std::vector<uint8_t>;

// An IPv4 header claiming `size` bytes, then `fill` up to that size.
inline Bytes ipv4(size_t size, uint8_t fill = 0) {
    Bytes packet(size, fill);
    packet[0] = 0x45;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(size >> 8);
    packet[3] = static_cast<uint8_t>(size);
    return packet;
}

inline Bytes frame(const Bytes& packet) {
    Bytes out;
    appendFrame(out, packet.data(), packet.size());
    return out;
}

}  // namespace tarvo::tunnel::test_packets
