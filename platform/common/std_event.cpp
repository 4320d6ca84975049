#include "std_event.h"

namespace tarvo::platform::detail {

void StdEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void StdEvent::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
}

}  // namespace tarvo::platform::detail
