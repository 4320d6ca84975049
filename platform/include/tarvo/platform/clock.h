#pragma once

#include <cstdint>

namespace tarvo::platform {

struct LocalTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t millisecond = 0;
};

// The wall clock in local time; tests substitute their own.
class LocalClock {
  public:
    virtual ~LocalClock() = default;
    virtual LocalTime now() = 0;
};

LocalClock& systemLocalClock();

}  // namespace tarvo::platform
