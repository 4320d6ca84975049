#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::platform {

inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorTimeout = 1460;

// One server-side instance of a channel: it waits for exactly one client and then carries that
// client's byte stream. The control channel has one instance at a time, so a second client is
// refused while one is served; the observer endpoint has several.
class ChannelInstance {
  public:
    // Disconnects and closes without waiting for the client: what it has not read yet may be
    // lost (a named pipe discards it), so call flush first when that matters.
    virtual ~ChannelInstance() = default;
    // Waits without time-out for a client; false with the error code, 995 when cancelled.
    virtual bool connect(uint32_t& error) = 0;
    // Reads exactly `size` bytes, continuing partial reads; false on error, cancel or end.
    virtual bool readExact(uint8_t* data, size_t size) = 0;
    // Writes all bytes; false on error or cancel. May be called from another thread than the
    // reads, one writer at a time.
    virtual bool writeAll(const uint8_t* data, size_t size, uint32_t& error) = 0;
    // Makes what was written survive the close: waits until the client has read it or has
    // gone (a named pipe), or returns at once where closing keeps it (a Unix socket). False
    // when cancelled or failed.
    virtual bool flush() = 0;
    // From any thread: ends a pending or later connect or read, and leaves writes and flush
    // alone, so that what is being answered still reaches the client.
    virtual void stopReading() = 0;
    // From any thread: ends a pending or later connect, read, write or flush.
    virtual void cancel() = 0;
    // Closes the connection without discarding what was written: the client still reads it,
    // then the end of the stream. Only the destructor may follow.
    virtual void hangUp() = 0;
};

class ChannelEndpoint {
  public:
    virtual ~ChannelEndpoint() = default;
    // Builds what admits only privileged clients; false with the error code.
    virtual bool prepareSecurity(uint32_t& error) = 0;
    // Creates the listening instance; null with the error code. Fails while another endpoint
    // (of this or another process) owns the address. An endpoint with several instances makes
    // the next one while earlier ones still serve their clients.
    virtual std::unique_ptr<ChannelInstance> createInstance(uint32_t& error) = 0;
};

// The client side, as tarvoctl uses it.
class ChannelClient {
  public:
    virtual ~ChannelClient() = default;
    // Reads exactly `size` bytes within timeoutMs; false with the error code (1460 on time-out,
    // 109 at end of stream).
    virtual bool readExact(uint8_t* data, size_t size, uint32_t timeoutMs, uint32_t& error) = 0;
    virtual bool writeAll(const uint8_t* data, size_t size, uint32_t& error) = 0;
};

// The service's endpoint: the named pipe \\.\pipe\tarvo-tunnel-svc on Windows; on Linux a
// root-only Unix socket at `address` (default /run/tarvo-tunnel-svc.sock).
std::unique_ptr<ChannelEndpoint> nativeChannelEndpoint(const std::string& address = {});

// Connects to the service. Refuses (error 5) a server that does not run with full rights, so a
// squatter never receives what the client sends; 231 when another client is being served.
std::unique_ptr<ChannelClient> connectChannel(const std::string& address, uint32_t& error,
                                              std::string& detail);

std::string defaultChannelAddress();

// The read-only observer endpoint beside the control channel, admitting exactly the same
// clients: \\.\pipe\tarvo-tunnel-svc-status on Windows, a root-only Unix socket at `address`
// on Linux (default /run/tarvo-tunnel-svc-status.sock). Up to `maxInstances` instances exist
// at once (one listening, the others serving); clients connect with connectChannel.
std::unique_ptr<ChannelEndpoint> nativeObserverEndpoint(const std::string& address,
                                                        unsigned maxInstances);

std::string defaultObserverAddress();

}  // namespace tarvo::platform
