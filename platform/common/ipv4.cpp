#include <cstdio>

#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform {

bool parseIpv4(std::string_view text, Ipv4& out) {
    Ipv4 result;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        result.bytes[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
    }
    if (pos != text.size()) {
        return false;
    }
    out = result;
    return true;
}

std::string formatIpv4(const Ipv4& address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                  address.bytes[2], address.bytes[3]);
    return buffer;
}

bool ipv4InPrefix(const Ipv4& address, const Ipv4& prefix, uint8_t prefixLength) {
    if (prefixLength == 0) {
        return true;
    }
    if (prefixLength > 32) {
        return false;
    }
    const uint32_t mask = prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
    return (address.hostOrder() & mask) == (prefix.hostOrder() & mask);
}

}  // namespace tarvo::platform
