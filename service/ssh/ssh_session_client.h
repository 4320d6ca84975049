#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/ssh/ssh_tun_types.h"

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
};

}  // namespace tarvo::tunnel
