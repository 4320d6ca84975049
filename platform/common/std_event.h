#pragma once

#include <condition_variable>
#include <mutex>

#include "tarvo/platform/event.h"

namespace tarvo::platform::detail {

// A manual-reset event over the standard library, for systems without kernel events.
class StdEvent final : public Event {
  public:
    void set() override;
    void wait() override;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace tarvo::platform::detail
