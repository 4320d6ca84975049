/*
 * Reads the local wall-clock time through GetLocalTime and hands out one process-wide LocalClock
 * that copies each SYSTEMTIME field, down to milliseconds, into a LocalTime.
 */
#include "tarvo/platform/clock.h"

#include "win.h"

namespace tarvo::platform {

namespace {

class SystemLocalClock final : public LocalClock {
  public:
    LocalTime now() override {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        return LocalTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                         st.wMinute, st.wSecond, st.wMilliseconds};
    }
};

}  // namespace

LocalClock& systemLocalClock() {
    static SystemLocalClock clock;
    return clock;
}

}  // namespace tarvo::platform
