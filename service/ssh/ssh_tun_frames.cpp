#include "service/ssh/ssh_tun_frames.h"

#include <algorithm>
#include <utility>

namespace tarvo::tunnel {

namespace {

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void report(const SshTunCallbacks& callbacks, const char* word) {
    if (callbacks.onState) {
        callbacks.onState(word);
    }
}

}  // namespace

bool isFramablePacket(const uint8_t* packet, size_t size) {
    return size >= kMinTunPacket && size <= kMaxTunPacket && (packet[0] >> 4) == 4 &&
           (packet[0] & 0x0F) >= 5 && get16(packet + 2) == size;
}

void appendFrame(std::vector<uint8_t>& out, const uint8_t* packet, size_t size) {
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), packet, packet + size);
}

bool decodeFrames(std::vector<uint8_t>& buffer, const SshTunCallbacks& callbacks,
                  std::atomic<uint64_t>& rxBytes) {
    size_t at = 0;
    while (buffer.size() - at >= kFrameHeaderSize) {
        const size_t length = get16(&buffer[at]);
        if (length == 0 || length > kMaxTunPacket) {
            report(callbacks, "invalid_frame_length");
            buffer.clear();
            return false;
        }
        if (buffer.size() - at < kFrameHeaderSize + length) {
            break;
        }
        const uint8_t* packet = &buffer[at + kFrameHeaderSize];
        if (!isFramablePacket(packet, length)) {
            report(callbacks, "invalid_packet");
            buffer.clear();
            return false;
        }
        rxBytes += length;
        if (callbacks.onPacket) {
            callbacks.onPacket(std::vector<uint8_t>(packet, packet + length));
        }
        at += kFrameHeaderSize + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(at));
    return true;
}

namespace {

struct FlowKey {
    uint16_t flow;
    uint16_t coarse;
    bool fragment;
};

bool hasPorts(uint8_t protocol) {
    // TCP, UDP, DCCP, SCTP, UDP-Lite: both ports in the first four bytes.
    return protocol == 6 || protocol == 17 || protocol == 33 || protocol == 132 || protocol == 136;
}

uint32_t mix(uint32_t hash, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

uint16_t bucket(uint32_t hash, size_t buckets) {
    return static_cast<uint16_t>((hash ^ hash >> 16) & (buckets - 1));
}

// Fragments after the first carry no ports, so every fragment keys on addresses and protocol.
FlowKey flowOf(const uint8_t* packet, size_t size, size_t buckets) {
    const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    const bool fragment = (get16(packet + 6) & 0x3FFF) != 0;
    uint32_t hash = mix(2166136261u, packet + 9, 1);
    hash = mix(hash, packet + 12, 8);
    const uint16_t coarse = bucket(hash, buckets);
    if (fragment || !hasPorts(packet[9]) || header + 4 > size) {
        return {coarse, coarse, fragment};
    }
    return {bucket(mix(hash, packet + header, 4), buckets), coarse, false};
}

}  // namespace

bool PacketQueue::push(const uint8_t* packet, size_t size) {
    if (!isFramablePacket(packet, size)) {
        return false;
    }
    const FlowKey key = flowOf(packet, size, kFlowBuckets);
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t queued = small_.size() + large_.size();
        if (queued >= kSendQueueLimit) {
            return false;
        }
        // A small packet may overtake only other flows' packets: none of its own flow, nor a
        // fragment of its addresses, may wait among the larger ones.
        const bool small = size <= kSmallPacketLimit && !key.fragment && largeIn_[key.flow] == 0 &&
                           largeIn_[key.coarse] == 0;
        if (small) {
            small_.push_back(
                {std::vector<uint8_t>(packet, packet + size), key.flow, key.coarse, false});
            ++smallIn_[key.flow];
            ++smallIn_[key.coarse];
        } else {
            if (large_.size() >= kSendQueueLimit - kSmallPacketReserve ||
                (!large_.empty() && largeBytes_ + size > byteLimit_)) {
                return false;
            }
            large_.push_back(
                {std::vector<uint8_t>(packet, packet + size), key.flow, key.coarse, key.fragment});
            ++largeIn_[key.flow];
            largeBytes_ += size;
        }
        wasEmpty = queued == 0;
    }
    // Only the first packet wakes the session thread; it drains whatever follows.
    if (wasEmpty && wakeup_ != nullptr) {
        wakeup_->signal();
    }
    return true;
}

void PacketQueue::takeFrames(std::vector<uint8_t>& out, std::vector<size_t>& lengths,
                             size_t limit) {
    taken_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t bytes = 0;
        // Small packets take at most half a batch while larger ones wait, so a flood of them
        // cannot starve the rest.
        const size_t smallLimit = large_.empty() ? limit : limit / 2;
        while (!small_.empty()) {
            const size_t frame = kFrameHeaderSize + small_.front().bytes.size();
            if (!taken_.empty() && bytes + frame > smallLimit) {
                break;
            }
            bytes += frame;
            --smallIn_[small_.front().flow];
            --smallIn_[small_.front().coarse];
            taken_.push_back(std::move(small_.front().bytes));
            small_.pop_front();
        }
        while (!large_.empty()) {
            const Queued& next = large_.front();
            const size_t frame = kFrameHeaderSize + next.bytes.size();
            // A small packet of its flow still waiting was queued before it.
            if (smallIn_[next.flow] != 0 || (!taken_.empty() && bytes + frame > limit)) {
                break;
            }
            bytes += frame;
            --largeIn_[next.flow];
            largeBytes_ -= next.bytes.size();
            taken_.push_back(std::move(large_.front().bytes));
            large_.pop_front();
        }
    }
    for (const auto& packet : taken_) {
        appendFrame(out, packet.data(), packet.size());
        lengths.push_back(packet.size());
    }
    taken_.clear();
}

void PacketQueue::noteSent(size_t bytes, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windowStart_ < 0) {
        windowStart_ = nowMs;
    }
    windowBytes_ += bytes;
    const int64_t elapsed = nowMs - windowStart_;
    if (elapsed < kSendRateWindowMs) {
        return;
    }
    const size_t wanted =
        windowBytes_ * static_cast<size_t>(kSendQueueMs) / static_cast<size_t>(elapsed);
    byteLimit_ = std::clamp(wanted, kSendQueueMinBytes, kSendQueueLimit * kMaxTunPacket);
    windowStart_ = nowMs;
    windowBytes_ = 0;
}

void PacketQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    small_.clear();
    large_.clear();
    largeBytes_ = 0;
    std::fill(smallIn_.begin(), smallIn_.end(), 0);
    std::fill(largeIn_.begin(), largeIn_.end(), 0);
    byteLimit_ = kSendQueueMinBytes;
    windowStart_ = -1;
    windowBytes_ = 0;
}

size_t PacketQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return small_.size() + large_.size();
}

size_t PacketQueue::byteLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byteLimit_;
}

}  // namespace tarvo::tunnel
