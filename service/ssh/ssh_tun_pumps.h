#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "service/ssh/ssh_tun_frames.h"
#include "service/ssh/ssh_tun_types.h"

namespace tarvo::tunnel {

// libssh2's "would block".
inline constexpr ptrdiff_t kChannelWouldBlock = -37;

// What the pumps need of the open channel and its session; the client gives libssh2's, tests
// give a script.
class TunChannel {
  public:
    virtual ~TunChannel() = default;
    // libssh2_channel_write_ex on stream 0: bytes taken, kChannelWouldBlock or an error.
    virtual ptrdiff_t write(const uint8_t* data, size_t size) = 0;
    // libssh2_channel_read_ex on stream 0.
    virtual ptrdiff_t read(uint8_t* data, size_t size) = 0;
    // The server has ended its data.
    virtual bool eof() = 0;
    // libssh2_keepalive_send: 0 when nothing failed.
    virtual int keepalive() = 0;
    // Bytes the server's window lets us send now.
    virtual size_t writeWindow() = 0;
    // Waits at most timeoutMs for the socket to be readable, or writable when wantOutput is set
    // or the library itself waits to send, or for the wake-up of a newly queued packet.
    virtual void wait(bool wantOutput, int timeoutMs) = 0;
};

// The longest wait between passes when nothing happens.
inline constexpr int kPumpWaitMs = 20;
// The most one channel read asks for.
inline constexpr size_t kPumpReadSize = 32768;

// Moves packets between the queue and the channel until `stop` is set or a failure word has
// been reported through onState.
void runPumps(TunChannel& channel, PacketQueue& queue, const std::atomic<bool>& stop,
              const SshTunCallbacks& callbacks, std::atomic<uint64_t>& rxBytes,
              std::atomic<uint64_t>& txBytes);

}  // namespace tarvo::tunnel
