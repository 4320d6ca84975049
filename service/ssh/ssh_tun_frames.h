#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "service/ssh/ssh_tun_types.h"
#include "tarvo/platform/sockets.h"

namespace tarvo::tunnel {

// A frame on the "tun-l3-v2" channel: N as two big-endian bytes, then one whole IPv4 packet of
// N bytes.
inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kMinTunPacket = 20;
inline constexpr size_t kMaxTunPacket = 2048;
inline constexpr size_t kSendQueueLimit = 256;

// An IPv4 packet of exactly `size` bytes: version 4, a header of at least five words, a total
// length equal to size, and a size the frame allows.
bool isFramablePacket(const uint8_t* packet, size_t size);

// Appends the frame of one packet.
void appendFrame(std::vector<uint8_t>& out, const uint8_t* packet, size_t size);

// Decodes every whole frame at the front of `buffer`, hands each packet to onPacket and counts
// its bytes, and keeps the undecoded rest. A bad length or a bad packet reports its failure word
// through onState, empties the buffer and returns false.
bool decodeFrames(std::vector<uint8_t>& buffer, const SshTunCallbacks& callbacks,
                  std::atomic<uint64_t>& rxBytes);

// The packets waiting for the server, filled by the adapter's receive thread and emptied by the
// session thread. Bounded, so a stalled channel never makes the adapter wait; the wake-up is
// signalled when the queue turns non-empty, so a waiting session thread runs at once.
class PacketQueue {
  public:
    explicit PacketQueue(platform::WakeupSignal* wakeup) : wakeup_(wakeup) {}

    // Copies the packet in; false when it was dropped (checks failed or the queue is full).
    bool push(const uint8_t* packet, size_t size);
    // Takes the oldest packets, at least one, while their frames fit in `limit` bytes, and
    // appends the frames to `out` and each packet's length to `lengths`. Nothing when empty.
    void takeFrames(std::vector<uint8_t>& out, std::vector<size_t>& lengths, size_t limit);
    void clear();
    size_t size() const;

  private:
    platform::WakeupSignal* wakeup_;
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> packets_;
    std::vector<std::vector<uint8_t>> taken_;  // session thread only
};

}  // namespace tarvo::tunnel
