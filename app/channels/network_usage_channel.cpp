// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/channels/channels.h"
#include "app/channels/network_usage.h"

// Exported by the executable under their C names, for callers on any thread.
extern "C" __declspec(dllexport) void GetNetworkUsage(uint64_t* totalReceived, uint64_t* totalSent);
extern "C" __declspec(dllexport) void ResetNetworkHistory();

namespace corvel {

namespace {

// The size query, the allocation and the read; any failure leaves `rows` unread.
bool ReadInterfaceTable(std::vector<InterfaceRow>& rows) {
    // The first call passes no buffer only to learn the size; any result other than
    // ERROR_INSUFFICIENT_BUFFER ends the read as failed.
    ULONG size = 0;
    if (GetIfTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    auto* table = static_cast<MIB_IFTABLE*>(std::malloc(size));
    if (!table) {
        return false;
    }
    // If the table grew between the two calls, this call fails and the read is reported as failed
    // rather than retried.
    if (GetIfTable(table, &size, FALSE) != NO_ERROR) {
        std::free(table);
        return false;
    }
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IFROW& row = table->table[i];
        const auto* text = reinterpret_cast<const char*>(row.bDescr);
        // bDescr need not end in a zero byte, so its length is capped at the array size.
        rows.push_back({row.dwIndex, std::string(text, strnlen(text, sizeof row.bDescr)),
                        row.dwInOctets, row.dwOutOctets});
    }
    std::free(table);
    return true;
}

NetworkUsage& ProcessUsage() {
    // One instance for the process, built on first use, so the channel and the exported functions
    // share the same histories and mutex.
    static NetworkUsage usage(ReadInterfaceTable, stdout);
    return usage;
}

}  // namespace

void RegisterNetworkUsageChannel(flutter::BinaryMessenger* messenger) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, "network_usage", &flutter::StandardMethodCodec::GetInstance());
    channel.SetMethodCallHandler(
        [](const flutter::MethodCall<flutter::EncodableValue>& call,
           std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            // The handler goes through the exported functions, so channel calls and other callers
            // reach the same ProcessUsage.
            HandleNetworkUsageCall(call.method_name(), *result, GetNetworkUsage,
                                   ResetNetworkHistory, stdout);
        });
}

}  // namespace corvel

extern "C" __declspec(dllexport) void GetNetworkUsage(uint64_t* totalReceived,
                                                      uint64_t* totalSent) {
    corvel::ProcessUsage().Get(totalReceived, totalSent);
}

extern "C" __declspec(dllexport) void ResetNetworkHistory() {
    corvel::ProcessUsage().ResetHistory();
}
