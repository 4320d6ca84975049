/*
 * Sums the byte counters of the WireGuard tunnel interfaces and serves the totals over a method
 * channel. NetworkUsage::Get reads the table, keeps the rows IsCountedInterface accepts, widens
 * each 32-bit counter against a per-interface history, and prints the rows and totals when it has
 * a stream. The histories persist until ResetHistory, and the mutex makes each reading and its
 * widening one step.
 */
#include "app/channels/network_usage.h"

#include <cinttypes>
#include <utility>

namespace corvel {

uint64_t WidenCounter(CounterHistory& history, uint32_t index, uint32_t raw) {
    uint64_t value = raw;
    const auto stored = history.find(index);
    if (stored != history.end() && raw < stored->second) {
        // When the raw value dropped, the gap is rounded up to a whole multiple of 2^32 and added:
        // stored 0xFFFFFF00 and raw 0x100 give a gap of 0xFFFFFE00, rounded to 0x100000000, so
        // 0x100000100.
        value = raw + ((stored->second - raw + 0xFFFFFFFFull) & ~0xFFFFFFFFull);
    }
    history[index] = value;
    return value;
}

// Both checks are case-sensitive substring searches, so "wireguard tunnel" is not counted.
bool IsCountedInterface(std::string_view description) {
    return description.find("WireGuard Tunnel") != std::string_view::npos &&
           description.find("Npcap") == std::string_view::npos;
}

NetworkUsage::NetworkUsage(InterfaceTableReader reader, std::FILE* out)
    : reader(std::move(reader)), out(out) {}

void NetworkUsage::Get(uint64_t* received, uint64_t* sent) {
    std::lock_guard lock(mutex);
    std::vector<InterfaceRow> rows;
    // On a failed read the outputs are not zeroed, so callers keep whatever values they passed in.
    if (!reader || !reader(rows)) {
        return;
    }
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    *received = 0;
    *sent = 0;
    for (const InterfaceRow& row : rows) {
        // Rows that are not counted leave both histories untouched.
        if (!IsCountedInterface(row.description)) {
            continue;
        }
        const uint64_t in = WidenCounter(receivedHistory, row.index, row.inOctets);
        const uint64_t outBytes = WidenCounter(sentHistory, row.index, row.outOctets);
        if (out) {
            // Byte totals are divided by 2^30 for display: 0xC0000000 prints as 3.00.
            std::fprintf(out, "%-6d\t%-20s\t%-8.2f\t%-8.2f\n", static_cast<int>(row.index),
                         row.description.c_str(), static_cast<double>(in) / kGiB,
                         static_cast<double>(outBytes) / kGiB);
        }
        *received += in;
        *sent += outBytes;
    }
    if (out) {
        std::fprintf(out, "Total Received: %.2f GB\n", static_cast<double>(*received) / kGiB);
        // No trailing newline, so the next write to the stream continues this line.
        std::fprintf(out, "Total Sent:     %.2f GB", static_cast<double>(*sent) / kGiB);
        std::fflush(out);
    }
}

void NetworkUsage::ResetHistory() {
    std::lock_guard lock(mutex);
    receivedHistory.clear();
    sentHistory.clear();
}

std::string FormatSendingLine(uint64_t received, uint64_t sent) {
    char line[160];
    // The longest possible line, with both values at 20 decimal and 16 hex digits, is 106
    // characters, within the 160-byte buffer.
    std::snprintf(line, sizeof line,
                  "[C++ Debug] Sending: %" PRIu64 " (0x%" PRIx64 "), %" PRIu64 " (0x%" PRIx64 ")\n",
                  received, received, sent, sent);
    return line;
}

void HandleNetworkUsageCall(const std::string& method,
                            flutter::MethodResult<flutter::EncodableValue>& result,
                            const std::function<void(uint64_t*, uint64_t*)>& getUsage,
                            const std::function<void()>& resetHistory, std::FILE* out) {
    if (method == "getNetworkUsage") {
        uint64_t received = 0;
        uint64_t sent = 0;
        // getUsage may leave the outputs unchanged, and the answer is then the zeros set above.
        getUsage(&received, &sent);
        if (out) {
            std::fputs(FormatSendingLine(received, sent).c_str(), out);
            std::fflush(out);
        }
        result.Success(flutter::EncodableValue(
            flutter::EncodableList{flutter::EncodableValue(static_cast<int64_t>(received)),
                                   flutter::EncodableValue(static_cast<int64_t>(sent))}));
    } else if (method == "resetNetworkHistory") {
        resetHistory();
        result.Success();
    } else {
        // Any other method name reaches neither operation.
        result.NotImplemented();
    }
}

}  // namespace corvel
