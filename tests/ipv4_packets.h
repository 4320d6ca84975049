/*
 * Builds raw IPv4 packets in wire byte order for tests that feed an adapter directly, and turns
 * any packet back into one line of text. ipv4Packet writes a 20-byte header with its checksum in
 * front of a payload. udpPacket and icmpEchoRequest build their own headers and pass the result to
 * ipv4Packet. put16 and get16 keep every multi-byte field big-endian, and summary reads back the
 * same fields the builders write.
 */
#pragma once

// IPv4 packets for the tests that drive an adapter by hand: built with the checksums the kernel
// checks, and summarised in one line.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::tests {

// Ones' complement sum of big-endian 16-bit words, then inverted. An odd last byte counts as the
// high byte of a word with a zero low byte. Callers must leave the checksum field zero while it is
// computed.
inline uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    // A single fold can carry again, so folding repeats: 0x1FFFF becomes 0xFFFF + 1 = 0x10000,
    // which becomes 0x0001.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Big-endian: 0x1234 is stored as 0x12, 0x34.
inline void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

inline uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// s_addr is already in network byte order, so it is copied into headers and sockaddr_in unchanged.
inline uint32_t address(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

inline std::string addressText(const uint8_t* at) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, at, text, sizeof text);
    return text;
}

// An IPv4 header and `payload` with the given protocol.
inline std::vector<uint8_t> ipv4Packet(const std::string& source, const std::string& destination,
                                       uint8_t protocol, const std::vector<uint8_t>& payload) {
    // The vector starts zeroed, so TOS, identification, flags, fragment offset and the checksum
    // field stay zero unless set below.
    std::vector<uint8_t> packet(20 + payload.size());
    // Version 4 in the high nibble and a header length of 5 words (20 bytes, no options) in the
    // low nibble.
    packet[0] = 0x45;
    // Total length includes the header: 20 + 8-byte UDP header + 5 data bytes = 33.
    put16(&packet[2], static_cast<uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = protocol;
    const uint32_t from = address(source);
    const uint32_t to = address(destination);
    std::memcpy(&packet[12], &from, 4);
    std::memcpy(&packet[16], &to, 4);
    // The checksum covers only the 20 header bytes, so it can be computed before the payload is
    // copied in.
    put16(&packet[10], checksum(packet.data(), 20));
    std::memcpy(packet.data() + 20, payload.data(), payload.size());
    return packet;
}

// UDP without a checksum (zero: none), which IPv4 allows.
inline std::vector<uint8_t> udpPacket(const std::string& source, uint16_t sourcePort,
                                      const std::string& destination, uint16_t destinationPort,
                                      std::string_view data) {
    // Bytes 6–7, the UDP checksum, stay zero from the vector's initialisation.
    std::vector<uint8_t> udp(8 + data.size());
    put16(&udp[0], sourcePort);
    put16(&udp[2], destinationPort);
    // The UDP length counts its 8-byte header plus data.
    put16(&udp[4], static_cast<uint16_t>(udp.size()));
    std::memcpy(udp.data() + 8, data.data(), data.size());
    return ipv4Packet(source, destination, 17, udp);
}

inline std::vector<uint8_t> icmpEchoRequest(const std::string& source,
                                            const std::string& destination, uint16_t id) {
    // An 8-byte ICMP header plus 8 data bytes.
    std::vector<uint8_t> icmp(16);
    // Type 8, code 0: echo request.
    icmp[0] = 8;
    put16(&icmp[4], id);
    // Sequence number 1.
    put16(&icmp[6], 1);
    std::memcpy(&icmp[8], "tarvo-wt", 8);
    // Unlike the IP header, the ICMP checksum covers header and data, so it is computed only after
    // the data is copied in.
    put16(&icmp[2], checksum(icmp.data(), icmp.size()));
    return ipv4Packet(source, destination, 1, icmp);
}

// "udp A:P > B:Q data=TEXT", "icmp type=T A > B id=N", or "ipv4 proto=N A > B".
inline std::string summary(const uint8_t* packet, size_t size) {
    // Needs at least a minimal header and version nibble 4.
    if (size < 20 || packet[0] >> 4 != 4) {
        return "not ipv4";
    }
    // Header length in 32-bit words: 0x45 gives 20 bytes.
    const size_t header = (packet[0] & 0x0F) * 4u;
    const std::string from = addressText(packet + 12);
    const std::string to = addressText(packet + 16);
    const uint8_t* body = packet + header;
    // A header length larger than the buffer leaves bodySize 0, so neither the UDP nor the ICMP
    // branch reads the body.
    const size_t bodySize = size > header ? size - header : 0;
    if (packet[9] == 17 && bodySize >= 8) {
        // The data runs to the end of the buffer rather than to the UDP length field.
        return "udp " + from + ":" + std::to_string(get16(body)) + " > " + to + ":" +
               std::to_string(get16(body + 2)) +
               " data=" + std::string(reinterpret_cast<const char*>(body + 8), bodySize - 8);
    }
    // Byte 0 is the ICMP type, and bytes 4–5 are the echo identifier.
    if (packet[9] == 1 && bodySize >= 8) {
        return "icmp type=" + std::to_string(body[0]) + " " + from + " > " + to +
               " id=" + std::to_string(get16(body + 4));
    }
    return "ipv4 proto=" + std::to_string(packet[9]) + " " + from + " > " + to;
}

}  // namespace tarvo::tests
