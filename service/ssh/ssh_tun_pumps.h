#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "service/ssh/ssh_tun_frames.h"
#include "service/ssh/ssh_tun_types.h"

namespace tarvo::tunnel {

// libssh2's "would block".
inline constexpr ptrdiff_t kChannelWouldBlock = -37;
// libssh2's "bad use": what a call that must send gets while another packet is half-sent.
inline constexpr ptrdiff_t kChannelBadUse = -39;

// What the pumps wait for between passes.
enum class PumpWait {
    input,   // data, window adjusts and the server's end arrive unasked
    output,  // room in the socket: a half-sent packet must go before anything is read
};

// What the pumps need of the open channel and its session; the client gives libssh2's, tests
// give a script.
//
// libssh2 holds at most one half-sent outgoing packet. A call that sends and answers "would
// block" has committed its packet; until that same call is repeated and completes, every other
// call that needs to send fails. sendPending reports that state after a call, whatever the call
// returned: libssh2 also sends packets of its own while it reads (the reply to a server's
// request, such as an OpenSSH keepalive), and a read that leaves one half-sent still returns
// its data.
class TunChannel {
  public:
    virtual ~TunChannel() = default;
    // libssh2_channel_write_ex on stream 0: bytes taken, kChannelWouldBlock or an error.
    virtual ptrdiff_t write(const uint8_t* data, size_t size) = 0;
    // libssh2_channel_read_ex on stream 0; it may send a window adjust first.
    virtual ptrdiff_t read(uint8_t* data, size_t size) = 0;
    // Takes in what the server sent, sending nothing of the caller's (no data, no window
    // adjust), so that a packet libssh2 left half-sent while reading goes on: kChannelWouldBlock
    // once nothing more can be read, 0 when the server has ended its data, or an error.
    virtual ptrdiff_t drain() = 0;
    // The server has ended its data.
    virtual bool eof() = 0;
    // libssh2_keepalive_send when one is due and the socket can take it at once: 0 when nothing
    // failed, kChannelWouldBlock when the keepalive is left half-sent.
    virtual int keepalive() = 0;
    // Bytes the server's window lets us send now.
    virtual size_t writeWindow() = 0;
    // The last call left a packet half-sent.
    virtual bool sendPending() = 0;
    // Bytes taken from the socket so far: anything at all the server sent.
    virtual uint64_t bytesArrived() = 0;
    // A monotonic clock, in milliseconds.
    virtual int64_t nowMs() = 0;
    // Waits at most timeoutMs for the socket (what `what` names), or for the wake-up of a newly
    // queued packet.
    virtual void wait(PumpWait what, int timeoutMs) = 0;
};

// The longest wait between passes when nothing happens.
inline constexpr int kPumpWaitMs = 20;
// The most one channel read asks for.
inline constexpr size_t kPumpReadSize = 32768;
// Keepalives ask for a reply this often, so a live server always says something within it.
inline constexpr int kKeepaliveIntervalSeconds = 10;
// Silence from the server for this long ends the session: a stopped server, or a path that
// drops its packets, would otherwise go unnoticed until TCP gives up, many minutes later.
inline constexpr int64_t kServerSilenceLimitMs = 3 * kKeepaliveIntervalSeconds * 1000;

// Moves packets between the queue and the channel until `stop` is set or a failure word has
// been reported through onState.
void runPumps(TunChannel& channel, PacketQueue& queue, const std::atomic<bool>& stop,
              const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes,
              std::atomic<uint64_t>& txBytes);

}  // namespace tarvo::tunnel
