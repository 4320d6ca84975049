#include "service/ssh/ssh_tun_pumps.h"

#include <algorithm>
#include <vector>

namespace tarvo::tunnel {

namespace {

// Frames are batched into writes of at most one channel packet (the size the channel is
// opened with), so each write is one SSH data packet instead of one per IP packet.
constexpr size_t kBatchLimit = 32768;
// Reads per pass before the pumps turn to writing again; the pass after such a full round does
// not wait, since libssh2 may hold more data than the socket shows.
constexpr int kReadsPerPass = 16;

void report(const SshTunCallbacks& callbacks, const char* word) {
    if (callbacks.onState) {
        callbacks.onState(word);
    }
}

// A call that fails once stop has shut the socket down is the stop, not a broken session.
void reportUnlessStopped(const SshTunCallbacks& callbacks, const std::atomic<bool>& stop,
                         const char* word) {
    if (!stop) {
        report(callbacks, word);
    }
}

// The frames being written: consecutive frames of the oldest queued packets, and how far the
// channel has taken them.
struct Outgoing {
    std::vector<uint8_t> bytes;
    std::vector<size_t> lengths;  // packet length of each frame, in order
    size_t written = 0;
    size_t counted = 0;     // frames already added to txBytes
    size_t countedEnd = 0;  // where the first uncounted frame starts

    bool pending() const { return written < bytes.size(); }

    void refill(PacketQueue& queue) {
        bytes.clear();
        lengths.clear();
        written = counted = countedEnd = 0;
        queue.takeFrames(bytes, lengths, kBatchLimit);
    }

    // txBytes counts a packet once its whole frame is on the channel.
    void advance(size_t taken, std::atomic<uint64_t>& txBytes) {
        written += taken;
        while (counted < lengths.size() &&
               countedEnd + kFrameHeaderSize + lengths[counted] <= written) {
            countedEnd += kFrameHeaderSize + lengths[counted];
            txBytes += lengths[counted];
            ++counted;
        }
    }
};

enum class Step { idle, blocked, failed };

// Writes queued frames until the queue is empty or the channel would block. After "would
// block" libssh2 has taken the bytes offered: the same bytes are offered again next time.
Step writeQueued(TunChannel& channel, PacketQueue& queue, Outgoing& out,
                 const std::atomic<bool>& stop, const SshTunCallbacks& callbacks,
                 std::atomic<uint64_t>& txBytes, bool& wantOutput) {
    wantOutput = false;
    for (;;) {
        if (!out.pending()) {
            out.refill(queue);
            if (out.bytes.empty()) {
                return Step::idle;
            }
        }
        // A closed window would make the write return 0; the adjust comes as input.
        const size_t window = channel.writeWindow();
        if (window == 0) {
            return Step::blocked;
        }
        const size_t size = std::min(out.bytes.size() - out.written, window);
        const ptrdiff_t rc = channel.write(out.bytes.data() + out.written, size);
        if (rc == kChannelWouldBlock) {
            wantOutput = true;
            return Step::blocked;
        }
        if (rc <= 0) {
            reportUnlessStopped(callbacks, stop, "write_failed");
            return Step::failed;
        }
        out.advance(static_cast<size_t>(rc), txBytes);
    }
}

// Reads until the channel would block (or kReadsPerPass reads); false after a failure word.
bool readAvailable(TunChannel& channel, std::vector<uint8_t>& readBuffer,
                   std::vector<uint8_t>& receive, const std::atomic<bool>& stop,
                   const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes, bool& more) {
    more = false;
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        const ptrdiff_t rc = channel.read(readBuffer.data(), readBuffer.size());
        if (rc > 0) {
            receive.insert(receive.end(), readBuffer.begin(), readBuffer.begin() + rc);
            if (!decodeFrames(receive, callbacks, rxBytes)) {
                return false;
            }
            continue;
        }
        if (rc == kChannelWouldBlock) {
            return true;
        }
        if (rc < 0) {
            reportUnlessStopped(callbacks, stop, "read_failed");
            return false;
        }
        // 0 is not the end of the stream unless the server said so.
        if (channel.eof()) {
            report(callbacks, "eof");
            return false;
        }
        return true;
    }
    more = true;
    return true;
}

}  // namespace

void runPumps(TunChannel& channel, PacketQueue& queue, const std::atomic<bool>& stop,
              const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes,
              std::atomic<uint64_t>& txBytes) {
    std::vector<uint8_t> readBuffer(kPumpReadSize, 0);
    std::vector<uint8_t> receive;
    Outgoing out;
    while (!stop) {
        bool wantOutput = false;
        if (writeQueued(channel, queue, out, stop, callbacks, txBytes, wantOutput) ==
            Step::failed) {
            return;
        }
        bool moreToRead = false;
        if (!readAvailable(channel, readBuffer, receive, stop, callbacks, rxBytes, moreToRead)) {
            return;
        }
        const int keepalive = channel.keepalive();
        if (keepalive != 0 && keepalive != kChannelWouldBlock) {
            reportUnlessStopped(callbacks, stop, "keepalive_failed");
            return;
        }
        if (stop) {
            break;
        }
        // A read may have opened the window for frames still waiting: go round at once.
        const bool windowOpened = out.pending() && !wantOutput && channel.writeWindow() > 0;
        channel.wait(wantOutput, moreToRead || windowOpened ? 0 : kPumpWaitMs);
    }
}

}  // namespace tarvo::tunnel
