#include "std_event.h"

#include <chrono>

namespace tarvo::platform::detail {

void StdEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void StdEvent::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

void StdEvent::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
}

bool StdEvent::waitFor(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
}

bool StdEvent::isSet() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

}  // namespace tarvo::platform::detail
