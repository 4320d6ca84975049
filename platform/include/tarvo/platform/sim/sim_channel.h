#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvo/platform/control_channel.h"

namespace tarvo::platform::sim {

// An in-process control channel: the server side is a ChannelEndpoint, and tests connect
// clients to it. Like the real ones, only one instance listens at a time (earlier ones may go
// on serving their clients); like a named pipe, closing an instance drops what its client has
// not read unless it was flushed first or the instance hung up.
class SimChannelEndpoint final : public ChannelEndpoint {
  public:
    struct State;

    class Client {
      public:
        explicit Client(std::shared_ptr<State> state, std::shared_ptr<void> pipe);
        ~Client();
        void write(const std::vector<uint8_t>& bytes);
        // Reads exactly n bytes within timeoutMs; false on time-out or when the server closed.
        bool read(size_t n, std::vector<uint8_t>& out, uint32_t timeoutMs = 5000);
        // True when the server has closed this connection (waits at most timeoutMs).
        bool waitClosedByServer(uint32_t timeoutMs = 5000);
        // While set, the server's writes to this client wait: a client that does not read.
        void blockServerWrites(bool blocked);
        // True once a server write to this client waits behind blockServerWrites.
        bool waitServerWriteBlocked(uint32_t timeoutMs = 5000);
        void close();

      private:
        std::shared_ptr<State> state_;
        std::shared_ptr<void> pipe_;
    };

    SimChannelEndpoint();
    ~SimChannelEndpoint() override;

    bool prepareSecurity(uint32_t& error) override;
    std::unique_ptr<ChannelInstance> createInstance(uint32_t& error) override;

    // Faults: a non-zero code makes the operation fail with it.
    void failSecurity(uint32_t error);
    void failCreate(uint32_t error);

    // Waits up to timeoutMs for a listening instance; 231 at once when a client is served.
    std::unique_ptr<Client> connect(uint32_t& error, uint32_t timeoutMs = 5000);
    // While set, server writes wait: a client that does not read.
    void blockServerWrites(bool blocked);
    // True once a server write waits behind blockServerWrites.
    bool waitWriterBlocked(uint32_t timeoutMs = 5000);
    // True once an instance waits for a client.
    bool waitListening(uint32_t timeoutMs = 5000);
    // True once an instance has been told to stop reading or has been cancelled.
    bool waitInterrupted(uint32_t timeoutMs = 5000);
    int instancesCreated();

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarvo::platform::sim
