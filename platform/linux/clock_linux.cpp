/*
 * Reads the real-time clock, converts its seconds to local calendar fields with localtime_r, and
 * adds milliseconds; systemLocalClock returns one shared instance.
 */
#include <ctime>

#include "tarvo/platform/clock.h"

namespace tarvo::platform {

namespace {

class SystemLocalClock final : public LocalClock {
  public:
    LocalTime now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        LocalTime t;
        // tm counts years from 1900 and months from 0.
        t.year = static_cast<uint16_t>(local.tm_year + 1900);
        t.month = static_cast<uint16_t>(local.tm_mon + 1);
        t.day = static_cast<uint16_t>(local.tm_mday);
        t.hour = static_cast<uint16_t>(local.tm_hour);
        t.minute = static_cast<uint16_t>(local.tm_min);
        t.second = static_cast<uint16_t>(local.tm_sec);
        // Truncates rather than rounds: 999999999 ns gives 999 ms.
        t.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
        return t;
    }
};

}  // namespace

LocalClock& systemLocalClock() {
    static SystemLocalClock clock;
    return clock;
}

}  // namespace tarvo::platform
