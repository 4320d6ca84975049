#pragma once

#include <cstdint>
#include <memory>

namespace tarvo::platform {

// A manual-reset event, initially not signalled.
class Event {
  public:
    virtual ~Event() = default;
    virtual void set() = 0;
    virtual void reset() = 0;
    // Waits without time-out.
    virtual void wait() = 0;
    // Waits at most timeoutMs; true when signalled.
    virtual bool waitFor(uint32_t timeoutMs) = 0;
    virtual bool isSet() = 0;

    // Returns null and the system error code when the event cannot be created.
    static std::unique_ptr<Event> create(uint32_t& error);
};

}  // namespace tarvo::platform
