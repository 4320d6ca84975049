/*
 * Turns IPv4 packets into frames of a 2-byte big-endian length followed by the packet, and back.
 * The sending side pushes packets into PacketQueue from any thread, where a mutex guards them and
 * kSendQueueLimit bounds them, and the session thread takes them out as one batch of frames. On
 * the receiving side, decodeFrames eats every complete frame in a growing buffer and keeps a
 * partial tail for the next call. Both directions accept a packet only when isFramablePacket
 * accepts it.
 */
#include "service/ssh/ssh_tun_frames.h"

#include <utility>

namespace tarvo::tunnel {

namespace {

uint16_t get16(const uint8_t* at) {
    // Big-endian: the bytes 0x05 0xDC give 1500.
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void report(const SshTunCallbacks& callbacks, const char* word) {
    if (callbacks.onState) {
        callbacks.onState(word);
    }
}

}  // namespace

bool isFramablePacket(const uint8_t* packet, size_t size) {
    // The version nibble must be 4, and the header-length nibble at least 5, which is 20 bytes.
    // The total-length field must equal size, so a 60-byte packet needs bytes 2 and 3 to be 0x00
    // 0x3C.
    return size >= kMinTunPacket && size <= kMaxTunPacket && (packet[0] >> 4) == 4 &&
           (packet[0] & 0x0F) >= 5 && get16(packet + 2) == size;
}

void appendFrame(std::vector<uint8_t>& out, const uint8_t* packet, size_t size) {
    // High byte first. The header holds only 16 bits, so size must already be limited, as it is
    // for packets that pass isFramablePacket.
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), packet, packet + size);
}

bool decodeFrames(std::vector<uint8_t>& buffer, const SshTunCallbacks& callbacks,
                  std::atomic<uint64_t>& rxBytes) {
    size_t at = 0;
    // at counts the bytes consumed so far. The loop stops once fewer than a header's worth remain.
    while (buffer.size() - at >= kFrameHeaderSize) {
        const size_t length = get16(&buffer[at]);
        // A zero or oversized length means the stream has lost its framing. Nothing after it can
        // be trusted, so the whole buffer is dropped.
        if (length == 0 || length > kMaxTunPacket) {
            report(callbacks, "invalid_frame_length");
            buffer.clear();
            return false;
        }
        if (buffer.size() - at < kFrameHeaderSize + length) {
            // The frame is not complete yet. It stays in the buffer and is finished by later
            // reads.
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
    // The consumed prefix is erased once, at the end. For example, with a 2+60-byte frame followed
    // by 12 bytes of a 42-byte frame, at is 62 and the 12 bytes stay at the front.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(at));
    return true;
}

bool PacketQueue::push(const uint8_t* packet, size_t size) {
    if (!isFramablePacket(packet, size)) {
        return false;
    }
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // When the queue is full, the new packet is refused and the queued ones are kept.
        if (packets_.size() >= kSendQueueLimit) {
            return false;
        }
        wasEmpty = packets_.empty();
        packets_.emplace_back(packet, packet + size);
    }
    // Only the first packet wakes the session thread; it drains whatever follows.
    if (wasEmpty && wakeup_ != nullptr) {
        wakeup_->signal();
    }
    return true;
}

void PacketQueue::takeFrames(std::vector<uint8_t>& out, std::vector<size_t>& lengths,
                             size_t limit) {
    // taken_ is reused across calls. Frames are built after the lock is released, so push is not
    // held up by the copying.
    taken_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t bytes = 0;
        while (!packets_.empty()) {
            const size_t frame = kFrameHeaderSize + packets_.front().size();
            // At least one packet is always taken, even one larger than limit. After that, taking
            // stops before limit would be passed. With limit 100 and two 62-byte frames, only the
            // first is taken.
            if (!taken_.empty() && bytes + frame > limit) {
                break;
            }
            bytes += frame;
            taken_.push_back(std::move(packets_.front()));
            packets_.pop_front();
        }
    }
    for (const auto& packet : taken_) {
        appendFrame(out, packet.data(), packet.size());
        lengths.push_back(packet.size());
    }
    taken_.clear();
}

void PacketQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
}

size_t PacketQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

}  // namespace tarvo::tunnel
