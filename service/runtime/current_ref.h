#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarvo::tunnel {

// The process-wide owning reference to a runtime component that callbacks on other threads
// reach without being given it. Every use runs under the lock, and `take` waits for uses in
// progress, so once `take` returns no thread can still be inside the component: it can be
// stopped and destroyed safely.
template <class T>
class CurrentRef {
  public:
    // Makes `next` current; a previous component is destroyed outside the lock.
    void reset(std::unique_ptr<T> next) {
        std::unique_ptr<T> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(ptr_, std::move(next));
        }
    }

    // Clears the reference and hands the component over for stopping and destruction.
    std::unique_ptr<T> take() {
        std::lock_guard lock(mutex_);
        return std::move(ptr_);
    }

    // Runs f on the current component, if there is one; f must not block on another thread
    // that could itself be waiting to use this reference.
    template <class F>
    bool with(F&& f) {
        std::lock_guard lock(mutex_);
        if (!ptr_) {
            return false;
        }
        std::forward<F>(f)(*ptr_);
        return true;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<T> ptr_;
};

}  // namespace tarvo::tunnel
