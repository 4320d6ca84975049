#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvo::tunnel {

// The monotonic clock of the session retry timer, and its wake-up slice. Tests substitute a
// clock they advance by hand.
class RetryClock {
  public:
    virtual ~RetryClock() = default;
    virtual std::chrono::milliseconds now() = 0;
    // Waits on `cv` (with `lock` held) for at most one slice of this clock.
    virtual void waitSlice(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) = 0;
};

// The steady clock with 200 ms slices.
std::shared_ptr<RetryClock> steadyRetryClock();

}  // namespace tarvo::tunnel
