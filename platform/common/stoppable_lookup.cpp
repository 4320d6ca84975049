#include "stoppable_lookup.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tarvo::platform::detail {

namespace {

// Shared by the waiter and the lookup thread; the last of the two to let go frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int32_t code = 0;
    std::vector<SocketAddress> addresses;
};

}  // namespace

void startDetachedThread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

LookupEnd runStoppableLookup(std::function<int32_t(std::vector<SocketAddress>&)> lookup,
                             const std::atomic<bool>& stop, int timeoutMs,
                             std::vector<SocketAddress>& out, int32_t& code,
                             DetachedThreadStarter startThread) {
    out.clear();
    code = 0;
    if (stop) {
        return LookupEnd::stopped;
    }
    auto state = std::make_shared<Lookup>();
    try {
        // A copy: the fallback below still needs the lookup when no thread was made.
        startThread([state, lookup] {
            std::vector<SocketAddress> addresses;
            const int32_t rc = lookup(addresses);
            std::lock_guard lock(state->mutex);
            state->code = rc;
            state->addresses = std::move(addresses);
            state->finished = true;
            state->done.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the lookup runs here, unstoppable but bounded by the resolver.
        code = lookup(out);
        return code == 0 ? LookupEnd::resolved : LookupEnd::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(state->mutex);
    while (!state->finished) {
        if (stop) {
            return LookupEnd::stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return LookupEnd::timedOut;
        }
        state->done.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                       deadline - now, std::chrono::milliseconds(kLookupSliceMs)));
    }
    code = state->code;
    out = std::move(state->addresses);
    return code == 0 ? LookupEnd::resolved : LookupEnd::failed;
}

}  // namespace tarvo::platform::detail
