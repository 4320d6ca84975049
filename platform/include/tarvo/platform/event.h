#pragma once

#include <cstdint>
#include <memory>

namespace tarvo::platform {

// A manual-reset event, initially not signalled.
class Event {
  public:
    virtual ~Event() = default;
    virtual void set() = 0;
    // Waits without time-out.
    virtual void wait() = 0;

    // Returns null and the system error code when the event cannot be created.
    static std::unique_ptr<Event> create(uint32_t& error);
};

}  // namespace tarvo::platform
