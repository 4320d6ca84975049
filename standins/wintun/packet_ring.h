#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarvo::standins::wintun {

// Variable-sized packets laid one after another in a circular buffer of a fixed capacity, taken
// at the tail in order and marked done in any order; the space of done packets returns to the
// ring once every packet before them is done, as in the driver's rings. A packet that crosses
// the end of the ring continues into spare bytes past it, so each packet is contiguous.
class PacketRing {
  public:
    static constexpr uint32_t kMaxPacket = 0xFFFF;

    explicit PacketRing(uint32_t capacity);

    // Room for `size` bytes at the tail, or null when the ring cannot hold them now.
    uint8_t* allocate(uint32_t size);
    // Shrinks the packet allocated last to `size` bytes (not more than it had).
    void shrinkLast(const uint8_t* packet, uint32_t size);
    // Gives back the packet allocated last as if it had never been.
    void cancelLast(const uint8_t* packet);
    // False for a pointer that is not a packet of this ring.
    bool markDone(const uint8_t* packet);
    // Returns the space of the done packets at the head, oldest first, showing each to `take`.
    void reclaim(const std::function<void(const uint8_t* packet, uint32_t size)>& take);

    uint32_t used() const { return used_; }

  private:
    struct Header {
        uint32_t size;
        uint32_t done;
    };
    static uint32_t footprint(uint32_t size);
    Header* headerOf(const uint8_t* packet);
    uint32_t offsetOf(const Header* header) const;

    uint32_t capacity_;
    std::vector<uint8_t> buffer_;
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    uint32_t used_ = 0;
    uint32_t lastOffset_ = UINT32_MAX;  // offset of the packet allocated last, while it is last
};

}  // namespace tarvo::standins::wintun
