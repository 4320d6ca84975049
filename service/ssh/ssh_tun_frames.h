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
// Packets up to this size (acknowledgements, echo requests, name lookups, keystrokes) go ahead
// of larger ones of other flows.
inline constexpr size_t kSmallPacketLimit = 256;
// Places of the queue larger packets cannot take, kept for small ones.
inline constexpr size_t kSmallPacketReserve = 32;
// The larger packets' bytes are bounded by what the channel sent in about this long...
inline constexpr int64_t kSendQueueMs = 5;
// ...but never below four full writes. The senders behind a slow link are often held by their
// own send buffers, and each packet dropped here stalls one for a round trip: at 64 KiB a
// 50 Mbit/s link carried a fifth less both ways at once.
inline constexpr size_t kSendQueueMinBytes = 131072;
// How long the send rate is measured over before the byte bound follows it.
inline constexpr int64_t kSendRateWindowMs = 100;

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
//
// Two classes: small packets are taken before larger ones, so a download's acknowledgements and
// interactive packets do not wait behind an upload. A flow (addresses, protocol and ports) is
// never reordered: a small packet joins the small class only while no larger packet of its flow
// waits, and a larger packet is not taken while a small one of its flow, queued before it, still
// waits. Flows are told apart by a hash; two flows sharing a bucket only lose the head start.
// The larger packets are bounded by bytes (what the channel sends in a few milliseconds), the
// whole queue by kSendQueueLimit packets.
class PacketQueue {
  public:
    explicit PacketQueue(platform::WakeupSignal* wakeup) : wakeup_(wakeup) {}

    // Copies the packet in; false when it was dropped (checks failed or the queue is full).
    bool push(const uint8_t* packet, size_t size);
    // Takes packets, at least one, while their frames fit in `limit` bytes: small packets first
    // (at most half of `limit` while larger ones wait), then the oldest larger ones. Appends the
    // frames to `out` and each packet's length to `lengths`. Nothing when empty.
    void takeFrames(std::vector<uint8_t>& out, std::vector<size_t>& lengths, size_t limit);
    // The channel took `bytes` at `nowMs`: the byte bound follows the rate measured.
    void noteSent(size_t bytes, int64_t nowMs);
    void clear();
    size_t size() const;
    // The larger packets' byte bound now.
    size_t byteLimit() const;

  private:
    static constexpr size_t kFlowBuckets = 1024;
    struct Queued {
        std::vector<uint8_t> bytes;
        uint16_t flow;    // bucket of the flow's own key
        uint16_t coarse;  // bucket of addresses and protocol alone, which fragments share
        bool fragment;
    };

    platform::WakeupSignal* wakeup_;
    mutable std::mutex mutex_;
    std::deque<Queued> small_;
    std::deque<Queued> large_;
    size_t largeBytes_ = 0;
    size_t byteLimit_ = kSendQueueMinBytes;
    // Per bucket, how many packets of each class wait.
    std::vector<uint16_t> smallIn_ = std::vector<uint16_t>(kFlowBuckets, 0);
    std::vector<uint16_t> largeIn_ = std::vector<uint16_t>(kFlowBuckets, 0);
    int64_t windowStart_ = -1;
    size_t windowBytes_ = 0;
    std::vector<std::vector<uint8_t>> taken_;  // session thread only
};

}  // namespace tarvo::tunnel
