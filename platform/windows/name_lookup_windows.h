#pragma once

// The stoppable name lookup of the Windows sockets port: GetAddrInfoExW in its overlapped form,
// cancelled with GetAddrInfoExCancel once the stop flag is set or the time limit passes. The
// calls come in a table, the system's own in production, so tests can stand in for a resolver
// that answers late, never, or refuses the overlapped form.
#include "win.h"
//
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/platform/sockets.h"

namespace tarvo::platform::win {

// mingw's headers lack GetAddrInfoExCancel (its import library has it).
using GetAddrInfoExCancelFn = INT(WSAAPI*)(LPHANDLE);

struct NameLookupCalls {
    decltype(&::GetAddrInfoExW) getAddrInfoEx = nullptr;
    decltype(&::FreeAddrInfoExW) freeAddrInfoEx = nullptr;
    // Resolved at run time: null on a system without it, which then gets the thread lookup.
    GetAddrInfoExCancelFn cancel = nullptr;
};

NameLookupCalls systemNameLookupCalls();

// Sockets::resolveTcpStoppable over `calls`. Where the overlapped form is not there or is
// refused, the lookup runs on a thread of its own (detail::runStoppableLookup) instead.
LookupEnd resolveTcpOverlapped(const NameLookupCalls& calls, const std::string& host, uint16_t port,
                               const std::atomic<bool>& stop, int timeoutMs,
                               std::vector<SocketAddress>& out, int32_t& code);

}  // namespace tarvo::platform::win
