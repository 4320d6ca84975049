// The overlapped lookup: the system answers through a completion routine, which may run after
// the waiter has given up (a cancel that lost the race, or a system whose cancel does nothing),
// so everything the system writes into lives on the heap until both sides are done with it.
#include "name_lookup_windows.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <type_traits>

#include "../common/socket_address.h"
#include "../common/stoppable_lookup.h"
#include "../common/utf.h"

namespace tarvo::platform::win {

namespace {

using Clock = std::chrono::steady_clock;

// One lookup in flight, held by the waiter and by the completion routine; the last to let go
// frees it and any answer nobody took.
struct PendingLookup {
    OVERLAPPED overlapped{};  // first, so the routine gets back to its lookup from it
    ADDRINFOEXW* result = nullptr;
    HANDLE cancelHandle = nullptr;
    HANDLE completed = nullptr;  // manual-reset event set by the routine
    std::atomic<bool> finished{false};
    int32_t code = 0;  // the routine's, read once `finished` is set
    std::atomic<int> holders{2};
    decltype(&::FreeAddrInfoExW) freeAddrInfoEx = nullptr;

    ~PendingLookup() {
        if (result != nullptr) {
            freeAddrInfoEx(result);
        }
        if (completed != nullptr) {
            CloseHandle(completed);
        }
    }

    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
};
static_assert(std::is_standard_layout_v<PendingLookup>);

void CALLBACK lookupCompleted(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) {
    auto* lookup = reinterpret_cast<PendingLookup*>(overlapped);
    lookup->code = static_cast<int32_t>(error);
    lookup->finished.store(true, std::memory_order_release);
    SetEvent(lookup->completed);
    lookup->release();
}

void collect(const ADDRINFOEXW* list, std::vector<SocketAddress>& out) {
    // mingw's ADDRINFOEXW types ai_next with a misspelt tag, hence the cast.
    for (auto* entry = list; entry != nullptr;
         entry = reinterpret_cast<const ADDRINFOEXW*>(entry->ai_next)) {
        SocketAddress address;
        if (entry->ai_addr != nullptr && detail::fromSockaddr(entry->ai_addr, address)) {
            out.push_back(address);
        }
    }
}

LookupEnd lookupOnThread(const std::string& host, uint16_t port, const std::atomic<bool>& stop,
                         int timeoutMs, std::vector<SocketAddress>& out, int32_t& code) {
    return detail::runStoppableLookup(
        [host, port](std::vector<SocketAddress>& addresses) {
            return detail::resolveTcp(host, port, addresses);
        },
        stop, timeoutMs, out, code);
}

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

NameLookupCalls systemNameLookupCalls() {
    NameLookupCalls calls;
    calls.getAddrInfoEx = &::GetAddrInfoExW;
    calls.freeAddrInfoEx = &::FreeAddrInfoExW;
    // Windows 8 and later; looked up so an older system still loads the program.
    const HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
    const FARPROC cancel = ws2 != nullptr ? GetProcAddress(ws2, "GetAddrInfoExCancel") : nullptr;
    calls.cancel = reinterpret_cast<GetAddrInfoExCancelFn>(reinterpret_cast<void (*)()>(cancel));
    return calls;
}

LookupEnd resolveTcpOverlapped(const NameLookupCalls& calls, const std::string& host, uint16_t port,
                               const std::atomic<bool>& stop, int timeoutMs,
                               std::vector<SocketAddress>& out, int32_t& code) {
    out.clear();
    code = 0;
    if (stop) {
        return LookupEnd::stopped;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (calls.cancel == nullptr) {
        return lookupOnThread(host, port, stop, timeoutMs, out, code);
    }
    auto* lookup = new (std::nothrow) PendingLookup;
    if (lookup == nullptr ||
        (lookup->completed = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr) {
        delete lookup;
        return lookupOnThread(host, port, stop, timeoutMs, out, code);
    }
    lookup->freeAddrInfoEx = calls.freeAddrInfoEx;

    // As detail::resolveTcp asks getaddrinfo, so both forms answer alike.
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::wstring name = wide(detail::utf8ToUtf16(host));
    const std::wstring service = std::to_wstring(port);
    const int rc = calls.getAddrInfoEx(
        name.c_str(), service.c_str(), NS_ALL, nullptr, &hints, &lookup->result, nullptr,
        &lookup->overlapped, reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&lookupCompleted),
        &lookup->cancelHandle);
    if (rc != WSA_IO_PENDING) {
        // Answered at once, and the routine will not run.
        if (rc == 0) {
            collect(lookup->result, out);
            delete lookup;
            return LookupEnd::resolved;
        }
        // Refused (the overlapped form before Windows 8) or failed at once: getaddrinfo on a
        // thread has the last word, with what is left of the time.
        delete lookup;
        return lookupOnThread(host, port, stop, msUntil(deadline), out, code);
    }

    LookupEnd end = LookupEnd::timedOut;
    for (;;) {
        if (stop) {
            end = LookupEnd::stopped;
            break;
        }
        const int left = msUntil(deadline);
        if (left == 0) {
            break;
        }
        if (WaitForSingleObject(lookup->completed, std::min(left, detail::kLookupSliceMs)) ==
            WAIT_OBJECT_0) {
            code = lookup->code;  // written before the event was set
            if (code == 0) {
                collect(lookup->result, out);
            }
            lookup->release();
            return code == 0 ? LookupEnd::resolved : LookupEnd::failed;
        }
    }
    // Wine leaves the handle unset and its cancel does nothing: the lookup then runs out on the
    // system's threads and the routine frees it. Windows calls the routine with
    // WSA_E_CANCELLED, possibly from inside the cancel, so no lock may be held across it.
    if (lookup->cancelHandle != nullptr && !lookup->finished.load(std::memory_order_acquire)) {
        calls.cancel(&lookup->cancelHandle);
    }
    lookup->release();
    return end;
}

}  // namespace tarvo::platform::win
