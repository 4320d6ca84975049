// IPv4 and IPv6 address text, written out here rather than through each system's inet_pton so
// that both builds accept exactly the same texts.
#include <cstdio>

#include "tarvo/platform/firewall.h"

namespace tarvo::platform {

namespace {

// Returns -1 for any non-hex character, which ends the digit loop in parseIpv6.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Groups of one to four hex digits separated by single colons, at most one "::", and an IPv4
// tail in place of the last two groups.
bool parseIpv6(std::string_view text, std::array<uint8_t, 16>& out) {
    // Groups are stored in the order they are read. gap records how many groups came before "::",
    // and the expansion below slides the later groups to the right end.
    std::array<uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;  // the group index where "::" stands
    size_t pos = 0;
    // A leading "::" sets gap to 0, and "::" alone is the all-zero address.
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        pos = 2;
        if (pos == text.size()) {
            out = {};
            return true;
        }
    } else if (!text.empty() && text[0] == ':') {
        // A single leading colon, as in ":1::", is rejected.
        return false;
    }
    while (pos < text.size()) {
        if (count == 8) {
            return false;
        }
        // An IPv4 tail: the rest holds a dot and no more colons.
        const std::string_view rest = text.substr(pos);
        if (rest.find('.') != std::string_view::npos && rest.find(':') == std::string_view::npos) {
            Ipv4 v4;
            // count > 6 leaves no room for the two groups the IPv4 tail fills.
            if (count > 6 || !parseIpv4(rest, v4)) {
                return false;
            }
            groups[static_cast<size_t>(count++)] =
                static_cast<uint16_t>((v4.bytes[0] << 8) | v4.bytes[1]);
            groups[static_cast<size_t>(count++)] =
                static_cast<uint16_t>((v4.bytes[2] << 8) | v4.bytes[3]);
            pos = text.size();
            break;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (pos < text.size() && hexValue(text[pos]) >= 0) {
            // A fifth digit, as in "12345", is rejected.
            if (++digits > 4) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(hexValue(text[pos]));
            ++pos;
        }
        // Catches an empty group, such as the third colon in "1:::2".
        if (digits == 0) {
            return false;
        }
        groups[static_cast<size_t>(count++)] = static_cast<uint16_t>(value);
        if (pos == text.size()) {
            break;
        }
        if (text[pos] != ':') {
            return false;
        }
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            // A second "::" is rejected, since the zero run's length would be ambiguous.
            if (gap >= 0) {
                return false;
            }
            gap = count;
            ++pos;
            if (pos == text.size()) {
                break;
            }
        } else if (pos == text.size()) {
            return false;  // a single trailing colon
        }
    }
    // Without "::", exactly eight groups are required. With "::", at most seven are allowed,
    // because "::" must stand for at least one zero group; "1:2:3:4::5:6:7:8" is rejected.
    if (gap < 0 ? count != 8 : count > 7) {
        return false;
    }
    std::array<uint16_t, 8> full{};
    const int zeros = 8 - count;
    // Slots are skipped at the gap. For "1::2", count is 2, gap is 1 and zeros is 6: 1 goes to
    // full[0], then j jumps to 7, so 2 goes to full[7].
    for (int i = 0, j = 0; i < count; ++i, ++j) {
        if (i == gap) {
            j += zeros;
        }
        full[static_cast<size_t>(j)] = groups[static_cast<size_t>(i)];
    }
    for (size_t i = 0; i < 8; ++i) {
        // Each group is written high byte first, in network order.
        out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(full[i]);
    }
    return true;
}

}  // namespace

IpAddress IpAddress::fromIpv4(const Ipv4& address) {
    IpAddress a;
    a.family = AddressFamily::ipv4;
    for (size_t i = 0; i < 4; ++i) {
        a.bytes[i] = address.bytes[i];
    }
    return a;
}

bool parseIpAddress(std::string_view text, IpAddress& out) {
    Ipv4 v4;
    if (parseIpv4(text, v4)) {
        out = IpAddress::fromIpv4(v4);
        return true;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    IpAddress v6;
    v6.family = AddressFamily::ipv6;
    if (text.find(':') == std::string_view::npos || !parseIpv6(text, v6.bytes)) {
        return false;
    }
    out = v6;
    return true;
}

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::".
std::string formatIpAddress(const IpAddress& address) {
    if (address.family == AddressFamily::ipv4) {
        return formatIpv4(
            Ipv4{{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}});
    }
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
    }
    int bestStart = -1;
    // Starting bestLength at 1 means only runs of two or more groups qualify, and the strict >
    // below keeps the first of equal runs. For example, 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string text;
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        // After "::" the index jumps past the run. The next group then sees a trailing ':' and
        // adds no extra separator.
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        // %x gives lower-case hex with no leading zeros; at most four digits fit in the buffer.
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        text += buffer;
    }
    return text;
}

}  // namespace tarvo::platform
