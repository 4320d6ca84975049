#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/ssh/ssh_tun_types.h"
#include "tarvo/platform/sockets.h"

namespace tarvo::tunnel {

// What the SSH engine needs of its client; `SshTunClient` is the real one, engine tests drive a
// scripted one.
class SshSessionClient {
  public:
    virtual ~SshSessionClient() = default;
    virtual bool start(const SshTunParams& params, const SshTunCallbacks& callbacks) = 0;
    virtual void stop() = 0;
    virtual void discardKeyPair() = 0;
    virtual std::string publicKey() = 0;
    virtual std::string phaseTimings() const = 0;
    virtual uint64_t rxBytes() const = 0;
    virtual uint64_t txBytes() const = 0;
    virtual void enqueuePacket(const uint8_t* packet, size_t size) = 0;
    // The lookup a session makes of its host, bounded in time and given up once `stop` is set:
    // the addresses in the resolver's order, or false and the failure text.
    virtual bool resolveEndpoint(const std::string& host, uint16_t port,
                                 const std::atomic<bool>& stop,
                                 std::vector<platform::SocketAddress>& out, std::string& error) = 0;
};

}  // namespace tarvo::tunnel
