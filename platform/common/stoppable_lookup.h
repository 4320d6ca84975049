#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "tarvo/platform/sockets.h"

namespace tarvo::platform::detail {

// How often a waiting lookup looks at its stop flag.
inline constexpr int kLookupSliceMs = 50;

// Runs a blocking lookup on a thread of its own and waits for it in slices of kLookupSliceMs:
// gives up once `stop` is set or timeoutMs have passed. The thread then finishes on its own and
// drops its answer, so a resolver that never answers holds nobody. `lookup` returns 0 and the
// addresses, or the resolver's code.
LookupEnd runStoppableLookup(std::function<int32_t(std::vector<SocketAddress>&)> lookup,
                             const std::atomic<bool>& stop, int timeoutMs,
                             std::vector<SocketAddress>& out, int32_t& code);

}  // namespace tarvo::platform::detail
