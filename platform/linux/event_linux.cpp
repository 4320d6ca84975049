/*
 * Builds every Event from the shared standard-library implementation; creation always reports
 * error 0.
 */
#include "tarvo/platform/event.h"

#include "../common/std_event.h"

namespace tarvo::platform {

std::unique_ptr<Event> Event::create(uint32_t& error) {
    error = 0;
    return std::make_unique<detail::StdEvent>();
}

}  // namespace tarvo::platform
