#pragma once

// Traffic totals of the WireGuard tunnel interfaces. The interface table keeps 32-bit counters,
// so each reading is widened to 64 bits against the last value seen for the same interface.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

namespace corvel {

// One row of the interface table, as much of it as the totals need.
struct InterfaceRow {
    uint32_t index = 0;
    std::string description;  // up to the first zero byte
    uint32_t inOctets = 0;
    uint32_t outOctets = 0;
};

using CounterHistory = std::map<uint32_t, uint64_t>;

// The smallest value not below the stored one whose low 32 bits are `raw` (or `raw` itself when
// nothing is stored or the counter did not go down); the result is stored for `index`.
uint64_t WidenCounter(CounterHistory& history, uint32_t index, uint32_t raw);

// WireGuard tunnel adapters count; Npcap's filter rows over them would count twice.
bool IsCountedInterface(std::string_view description);

// Reads the whole interface table into `rows`; false when it cannot be read.
using InterfaceTableReader = std::function<bool(std::vector<InterfaceRow>& rows)>;

class NetworkUsage {
  public:
    NetworkUsage(InterfaceTableReader reader, std::FILE* out);

    // Sums the counted interfaces; the outputs are left untouched when the table cannot be read.
    void Get(uint64_t* received, uint64_t* sent);
    void ResetHistory();

  private:
    InterfaceTableReader reader;
    std::FILE* out;
    std::mutex mutex;  // held for a whole call: readings and histories move together
    CounterHistory receivedHistory;
    CounterHistory sentHistory;
};

// "[C++ Debug] Sending: ..." with both totals in decimal and hexadecimal, ending in a newline.
std::string FormatSendingLine(uint64_t received, uint64_t sent);

// The "network_usage" methods over the two exported operations: "getNetworkUsage" answers the
// totals (0 and 0 when the table cannot be read), "resetNetworkHistory" null.
void HandleNetworkUsageCall(const std::string& method,
                            flutter::MethodResult<flutter::EncodableValue>& result,
                            const std::function<void(uint64_t*, uint64_t*)>& getUsage,
                            const std::function<void()>& resetHistory, std::FILE* out);

}  // namespace corvel
