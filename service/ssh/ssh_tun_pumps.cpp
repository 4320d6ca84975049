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
    size_t offered = 0;     // the size of the last write that would block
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

// The call whose packet libssh2 holds half-sent; it alone may run until it completes.
enum class Pending {
    none,
    write,  // the frames of a write: the same write again
    read,   // a read's window adjust, or what a read with nothing to return sent: the read again
    // A packet libssh2 sent by itself while reading, such as its answer to a server's request,
    // after which the read went on to return data: a drain, which takes the packet up where it
    // was left. A read could owe a window adjust by now and would meet the half-sent packet.
    reply,
};

enum class Step { idle, blocked, yielded, failed };

// Writes queued frames until the queue is empty or the channel would block. A write that would
// block has committed its packet: the same bytes are offered again, before any other call that
// can send, and once they have gone the reads get their turn before the next write, so a busy
// upload never starves the way down.
Step writeQueued(TunChannel& channel, PacketQueue& queue, Outgoing& out,
                 const std::atomic<bool>& stop, const SshTunCallbacks& callbacks,
                 std::atomic<uint64_t>& txBytes, Pending& pending) {
    const bool resuming = pending == Pending::write;
    for (;;) {
        if (!out.pending()) {
            out.refill(queue);
            if (out.bytes.empty()) {
                return Step::idle;
            }
        }
        size_t size = out.offered;
        if (pending != Pending::write) {
            // A closed window would make the write return 0; the adjust comes as input.
            const size_t window = channel.writeWindow();
            if (window == 0) {
                return Step::blocked;
            }
            size = std::min(out.bytes.size() - out.written, window);
        }
        const bool wasPending = pending == Pending::write;
        const ptrdiff_t rc = channel.write(out.bytes.data() + out.written, size);
        const bool halfSent = channel.sendPending();
        if (rc == kChannelWouldBlock) {
            pending = halfSent ? Pending::write : Pending::none;
            out.offered = size;
            return Step::blocked;
        }
        // A new write reads first, and libssh2's answer to a request read there may be left
        // half-sent; then the write itself is refused and nothing of it was taken.
        pending = halfSent ? Pending::reply : Pending::none;
        if (rc == kChannelBadUse && halfSent && !wasPending) {
            return Step::blocked;
        }
        if (rc <= 0) {
            reportUnlessStopped(callbacks, stop, "write_failed");
            return Step::failed;
        }
        out.advance(static_cast<size_t>(rc), txBytes);
        if (resuming || halfSent) {
            return Step::yielded;
        }
    }
}

// Reads until the channel would block (or kReadsPerPass reads); false after a failure word. A
// read that would block because its window adjust is half-sent is the pending call.
bool readAvailable(TunChannel& channel, std::vector<uint8_t>& readBuffer,
                   std::vector<uint8_t>& receive, const std::atomic<bool>& stop,
                   const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes,
                   Pending& pending, bool& more) {
    more = false;
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        const ptrdiff_t rc = channel.read(readBuffer.data(), readBuffer.size());
        const bool halfSent = channel.sendPending();
        if (rc == kChannelWouldBlock) {
            // A read that returned nothing took nothing from the window, so repeating it owes
            // no new adjust: it goes on with whichever packet it left.
            pending = halfSent ? Pending::read : Pending::none;
            return true;
        }
        pending = halfSent ? Pending::reply : Pending::none;
        if (rc > 0) {
            receive.insert(receive.end(), readBuffer.begin(), readBuffer.begin() + rc);
            if (!decodeFrames(receive, callbacks, rxBytes)) {
                return false;
            }
            if (halfSent) {
                return true;
            }
            continue;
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

// Takes up what libssh2 left half-sent while reading; false after a failure word.
bool drainForReply(TunChannel& channel, const std::atomic<bool>& stop,
                   const SshTunCallbacks& callbacks, Pending& pending) {
    const ptrdiff_t rc = channel.drain();
    pending = channel.sendPending() ? Pending::reply : Pending::none;
    if (rc == kChannelWouldBlock) {
        return true;
    }
    if (rc < 0) {
        reportUnlessStopped(callbacks, stop, "read_failed");
        return false;
    }
    // 0: the server has ended its data, and the drain reads no more; what it sent before and
    // was not read yet is lost with the session.
    report(callbacks, "eof");
    return false;
}

// When anything last came from the server.
class SilenceWatch {
  public:
    explicit SilenceWatch(TunChannel& channel)
        : channel_(channel), arrived_(channel.bytesArrived()), since_(channel.nowMs()) {}

    bool tooLong() {
        const uint64_t arrived = channel_.bytesArrived();
        const int64_t now = channel_.nowMs();
        if (arrived != arrived_) {
            arrived_ = arrived;
            since_ = now;
            return false;
        }
        return now - since_ >= kServerSilenceLimitMs;
    }

  private:
    TunChannel& channel_;
    uint64_t arrived_;
    int64_t since_;
};

}  // namespace

void runPumps(TunChannel& channel, PacketQueue& queue, const std::atomic<bool>& stop,
              const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes,
              std::atomic<uint64_t>& txBytes) {
    std::vector<uint8_t> readBuffer(kPumpReadSize, 0);
    std::vector<uint8_t> receive;
    Outgoing out;
    Pending pending = Pending::none;
    SilenceWatch silence(channel);
    while (!stop) {
        // Each call that can send runs only while no other call has a packet half-sent.
        if (pending == Pending::reply && !drainForReply(channel, stop, callbacks, pending)) {
            return;
        }
        Step written = Step::idle;
        if (pending == Pending::none || pending == Pending::write) {
            written = writeQueued(channel, queue, out, stop, callbacks, txBytes, pending);
            if (written == Step::failed) {
                return;
            }
        }
        bool moreToRead = false;
        if ((pending == Pending::none || pending == Pending::read) &&
            !readAvailable(channel, readBuffer, receive, stop, callbacks, rxBytes, pending,
                           moreToRead)) {
            return;
        }
        if (pending == Pending::none) {
            const int keepalive = channel.keepalive();
            // A half-sent keepalive blocks every other send, and libssh2 repeats it only when
            // the next one falls due: the session could send nothing for a whole interval.
            if (keepalive != 0) {
                reportUnlessStopped(callbacks, stop, "keepalive_failed");
                return;
            }
        }
        if (stop) {
            break;
        }
        if (silence.tooLong()) {
            report(callbacks, "keepalive_timeout");
            return;
        }
        if (pending != Pending::none) {
            // Nothing else may run until the socket takes the rest of the packet.
            channel.wait(PumpWait::output, kPumpWaitMs);
            continue;
        }
        // A read may have opened the window for frames still waiting: go round at once.
        const bool windowOpened = out.pending() && channel.writeWindow() > 0;
        const bool goOn = moreToRead || windowOpened || written == Step::yielded;
        channel.wait(PumpWait::input, goOn ? 0 : kPumpWaitMs);
    }
}

}  // namespace tarvo::tunnel
