/*
 * Keeps variable-size packets in one circular byte buffer. Each record is a `Header` holding the
 * size and a done flag, followed by the packet, padded to `alignof(uint64_t)`. `allocate` appends
 * at `tail_`. Only the newest record, whose start `lastOffset_` holds, can be shrunk or cancelled.
 * `markDone` flags any record. `reclaim` frees records from `head_` in order and stops at the
 * first one not yet done. `used_` counts padded bytes in use, so full and empty states are told
 * apart by it, not by comparing `head_` and `tail_`.
 */
#include "packet_ring.h"

#include <cstring>

namespace tarvo::standins::wintun {

namespace {

constexpr uint32_t kAlignment = alignof(uint64_t);

}  // namespace

PacketRing::PacketRing(uint32_t capacity)
    : capacity_(capacity), buffer_(capacity + footprint(kMaxPacket)) {}

uint32_t PacketRing::footprint(uint32_t size) {
    const uint32_t bytes = static_cast<uint32_t>(sizeof(Header)) + size;
    // The total is rounded up to the next multiple of `kAlignment`. With an alignment of 8, 13
    // bytes become 16 and 16 stays 16.
    return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

uint8_t* PacketRing::allocate(uint32_t size) {
    if (size > kMaxPacket) {
        return nullptr;
    }
    const uint32_t need = footprint(size);
    // The check is against free bytes only. `capacity_ - used_` cannot underflow, because `used_`
    // never exceeds the capacity.
    if (need > capacity_ - used_) {
        return nullptr;
    }
    const uint32_t offset = tail_;
    Header header{size, 0};
    std::memcpy(&buffer_[offset], &header, sizeof header);
    // The tail wraps modulo `capacity_`, so the next record may start back at offset 0 even if
    // this one ran into the slack.
    tail_ = (tail_ + need) % capacity_;
    used_ += need;
    lastOffset_ = offset;
    return &buffer_[offset + sizeof(Header)];
}

PacketRing::Header* PacketRing::headerOf(const uint8_t* packet) {
    const uint8_t* first = buffer_.data() + sizeof(Header);
    // This accepts only pointers inside the payload range that fall on the alignment grid. It does
    // not check that a record actually starts there.
    if (packet < first || packet >= first + capacity_ || (packet - first) % kAlignment != 0) {
        return nullptr;
    }
    return reinterpret_cast<Header*>(const_cast<uint8_t*>(packet) - sizeof(Header));
}

uint32_t PacketRing::offsetOf(const Header* header) const {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(header) - buffer_.data());
}

void PacketRing::shrinkLast(const uint8_t* packet, uint32_t size) {
    Header* header = headerOf(packet);
    if (header == nullptr || offsetOf(header) != lastOffset_ || size > header->size) {
        return;
    }
    // Only the padding difference is given back. For example, shrinking 13 to 5 frees nothing if
    // both round to the same footprint.
    const uint32_t freed = footprint(header->size) - footprint(size);
    header->size = size;
    tail_ = (tail_ + capacity_ - freed) % capacity_;
    used_ -= freed;
}

void PacketRing::cancelLast(const uint8_t* packet) {
    Header* header = headerOf(packet);
    if (header == nullptr || offsetOf(header) != lastOffset_) {
        return;
    }
    used_ -= footprint(header->size);
    tail_ = lastOffset_;
    // Resetting `lastOffset_` means a second cancel or shrink of the same packet is ignored.
    lastOffset_ = UINT32_MAX;
}

bool PacketRing::markDone(const uint8_t* packet) {
    Header* header = headerOf(packet);
    if (header == nullptr) {
        return false;
    }
    header->done = 1;
    return true;
}

void PacketRing::reclaim(const std::function<void(const uint8_t* packet, uint32_t size)>& take) {
    while (used_ > 0) {
        Header* header = reinterpret_cast<Header*>(&buffer_[head_]);
        // Reclaiming stops at the oldest record that is not done, even if later records are done,
        // so packets are freed in allocation order.
        if (header->done == 0) {
            return;
        }
        if (take) {
            take(&buffer_[head_ + sizeof(Header)], header->size);
        }
        const uint32_t need = footprint(header->size);
        // Once the newest record is reclaimed, it can no longer be shrunk or cancelled.
        if (head_ == lastOffset_) {
            lastOffset_ = UINT32_MAX;
        }
        head_ = (head_ + need) % capacity_;
        used_ -= need;
    }
}

}  // namespace tarvo::standins::wintun
