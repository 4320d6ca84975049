#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "tarvo/platform/sockets.h"

namespace tarvo::platform::detail {

// How often a waiting lookup looks at its stop flag.
inline constexpr int kLookupSliceMs = 50;

// Runs `body` on a detached thread; throws std::system_error when no thread can be made.
using DetachedThreadStarter = void (*)(std::function<void()> body);
void startDetachedThread(std::function<void()> body);

// Runs a blocking lookup on a thread of its own and waits for it in slices of kLookupSliceMs:
// gives up once `stop` is set or timeoutMs have passed. The thread then finishes on its own and
// drops its answer, so a resolver that never answers holds nobody. `lookup` returns 0 and the
// addresses, or the resolver's code. Without a thread to spare the lookup runs on the caller's
// thread instead, unstoppable but bounded by the resolver.
LookupEnd runStoppableLookup(std::function<int32_t(std::vector<SocketAddress>&)> lookup,
                             const std::atomic<bool>& stop, int timeoutMs,
                             std::vector<SocketAddress>& out, int32_t& code,
                             DetachedThreadStarter startThread = startDetachedThread);

}  // namespace tarvo::platform::detail
