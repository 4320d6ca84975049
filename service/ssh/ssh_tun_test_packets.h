#pragma once

// IPv4 packets and frames for the SSH client's unit tests.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "service/ssh/ssh_tun_frames.h"

namespace tarvo::tunnel::test_packets {

using Bytes = std::vector<uint8_t>;

// An IPv4 header claiming `size` bytes, then `fill` up to that size. `fill` also marks the
// header's identification, time to live and checksum; protocol and addresses are 0, so all such
// packets are one flow.
inline Bytes ipv4(size_t size, uint8_t fill = 0) {
    Bytes packet(size, fill);
    packet[0] = 0x45;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(size >> 8);
    packet[3] = static_cast<uint8_t>(size);
    if (size >= 20) {
        packet[6] = packet[7] = 0;  // not a fragment
        packet[9] = 0;
        std::fill(packet.begin() + 12, packet.begin() + 20, uint8_t{0});
    }
    return packet;
}

// A packet of one flow: protocol, last address bytes and (for TCP and UDP) ports; `fill` marks
// the rest. fragmentOffset in 8-byte units; moreFragments sets the flag.
struct Flow {
    uint8_t protocol = 6;
    uint8_t source = 2;
    uint8_t destination = 1;
    uint16_t sourcePort = 40000;
    uint16_t destinationPort = 5201;
};

inline Bytes flowPacket(const Flow& flow, size_t size, uint8_t fill = 0,
                        uint16_t fragmentOffset = 0, bool moreFragments = false) {
    Bytes packet = ipv4(size, fill);
    packet[9] = flow.protocol;
    packet[12] = packet[16] = 10;
    packet[15] = flow.source;
    packet[19] = flow.destination;
    const uint16_t fragment = static_cast<uint16_t>((moreFragments ? 0x2000 : 0) | fragmentOffset);
    packet[6] = static_cast<uint8_t>(fragment >> 8);
    packet[7] = static_cast<uint8_t>(fragment);
    if (size >= 24) {
        packet[20] = static_cast<uint8_t>(flow.sourcePort >> 8);
        packet[21] = static_cast<uint8_t>(flow.sourcePort);
        packet[22] = static_cast<uint8_t>(flow.destinationPort >> 8);
        packet[23] = static_cast<uint8_t>(flow.destinationPort);
    }
    return packet;
}

inline Bytes frame(const Bytes& packet) {
    Bytes out;
    appendFrame(out, packet.data(), packet.size());
    return out;
}

}  // namespace tarvo::tunnel::test_packets
