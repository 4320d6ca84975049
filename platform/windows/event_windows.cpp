/*
 * Wraps a manual-reset kernel event that starts unset: nothing here resets it, so once set, every
 * later wait returns at once; create hands back null with GetLastError when CreateEventW fails.
 */
#include "tarvo/platform/event.h"

#include "win.h"

namespace tarvo::platform {

namespace {

class KernelEvent final : public Event {
  public:
    explicit KernelEvent(HANDLE h) : handle_(h) {}
    void set() override { SetEvent(handle_.get()); }
    void wait() override { WaitForSingleObject(handle_.get(), INFINITE); }

  private:
    win::Handle handle_;
};

}  // namespace

std::unique_ptr<Event> Event::create(uint32_t& error) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::make_unique<KernelEvent>(h);
}

}  // namespace tarvo::platform
