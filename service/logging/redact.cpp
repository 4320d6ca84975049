// Log redaction: seven lexical rewrites, each one left-to-right copy of the previous output.
// Byte-wise on purpose: it runs on every line, and only ASCII can form a name or a value shape.
#include "service/logging/redact.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tarvo::tunnel {

namespace {

// Tried in this order at every word start; the replacement is "<hidden>".
constexpr std::string_view kHiddenNames[] = {
    "host",
    "endpoint",
    "url",
    "link",
    "path",
    "token",
    "accessToken",
    "refreshToken",
    "password",
    "credential",
    "credentials",
    "offerToken",
    "offerIdToken",
    "deviceId",
    "networkId",
    "productID",
    "productId",
    "priceId",
    "ids",
    "id",
    "loginId",
    "pid",
    "secret",
    "code",
    "email",
    "phone",
    "serial",
    "serialNumber",
    "deviceName",
    "fingerprint",
    "address",
    "ip",
    "ipAddress",
    "authUri",
    "ssid",
    "bssid",
    "mac",
    "imei",
    "imsi",
    "privateKey",
    "private_key",
    "publicKey",
    "public_key",
    "presharedKey",
    "preshared_key",
    "access_token",
    "refresh_token",
    "serviceEndpoint",
    "service_endpoint",
    "network_id",
    "service_virtual_ip",
    "client_virtual_ip",
    "allowedIPs",
    "allowed_ip",
    "dns",
    "serverIp",
    "managerIp",
    "rawServer",
    "rawManager",
    "resolvedServer",
    "resolvedManager",
    "serviceVirtualIP",
    "clientVirtualIP",
    "serviceIp",
    "clientIp",
    "probeHost",
};

// Ports are not secret as such, but they identify a user's setup; the replacement is "<value>".
constexpr std::string_view kValueNames[] = {
    "port", "rawPort", "grpcPort", "udpProbePort", "reportedPort", "probePort",
};

enum CharClass : uint8_t {
    kWord = 1 << 0,
    kBase64 = 1 << 1,
    kToken = 1 << 2,
    kDigit = 1 << 3,
    kHex = 1 << 4,
};

// Bytes of 0x80 and above stay 0: part of no class, so they separate words.
constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        uint8_t bits = 0;
        if (letter || digit || c == '_') {
            bits |= kWord | kBase64 | kToken;
        }
        if (c == '+' || c == '/') {
            bits |= kBase64;
        }
        if (c == '-') {
            bits |= kToken;
        }
        if (digit) {
            bits |= kDigit;
        }
        if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
            bits |= kHex;
        }
        classes[c] = bits;
    }
    return classes;
}

constexpr std::array<uint8_t, 256> kClasses = makeClasses();

bool is(char c, uint8_t classes) {
    return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

bool isWordStart(std::string_view text, size_t i) {
    return is(text[i], kWord) && (i == 0 || !is(text[i - 1], kWord));
}

// A match may end only before a non-word character or at the end of the text.
bool isWordEnd(std::string_view text, size_t i) {
    return i == text.size() || !is(text[i], kWord);
}

constexpr char toLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t k = 0; k < prefix.size(); ++k) {
        if (toLowerAscii(text[k]) != toLowerAscii(prefix[k])) {
            return false;
        }
    }
    return true;
}

// The sink escapes a line before redacting it (log_escape.h), so a tab, CR or LF arrives written
// as "\x{09}", "\x{0d}" or "\x{0a}" and has to separate a name from its value, or end the value,
// just as the byte itself does. Each of these escapes stands for one whole character: a word on
// either side of it stays a word of its own, so no name or key is joined across one.
constexpr std::string_view kEscapedTab = "\\x{09}";
constexpr size_t kEscapeSize = kEscapedTab.size();

bool isEscapedSeparatorAt(std::string_view text, size_t k) {
    if (text[k] != '\\' || text.size() - k < kEscapeSize) {
        return false;
    }
    const std::string_view escape = text.substr(k, kEscapeSize);
    return escape == kEscapedTab || escape == "\\x{0d}" || escape == "\\x{0a}";
}

// The length of the blank (space or tab, the tab perhaps escaped) at k; 0 when there is none.
size_t blankAt(std::string_view text, size_t k) {
    if (text[k] == ' ' || text[k] == '\t') {
        return 1;
    }
    return text.substr(k).starts_with(kEscapedTab) ? kEscapeSize : 0;
}

size_t skipBlanks(std::string_view text, size_t k) {
    size_t blank = 0;
    while (k < text.size() && (blank = blankAt(text, k)) != 0) {
        k += blank;
    }
    return k;
}

bool endsValueAt(std::string_view text, size_t k) {
    const char c = text[k];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '|' ||
           isEscapedSeparatorAt(text, k);
}

// Returns the end of the run of characters of `classes` starting at k, taking at most `limit`.
size_t skipRun(std::string_view text, size_t k, uint8_t classes, size_t limit = SIZE_MAX) {
    const size_t stop = text.size() - k < limit ? text.size() : k + limit;
    while (k < stop && is(text[k], classes)) {
        ++k;
    }
    return k;
}

struct Match {
    size_t end = 0;           // one past the matched text; 0 means no match
    std::string_view prefix;  // written before the placeholder
    std::string_view placeholder;
};

// Copies text, replacing each match found at a position and resuming right after it. Unmatched
// text is appended in runs rather than per character.
template <typename MatchAt>
std::string rewrite(std::string_view text, MatchAt&& matchAt) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        const Match match = matchAt(text, i);
        if (match.end == 0) {
            ++i;
            continue;
        }
        out.append(text.data() + copied, i - copied);
        out.append(match.prefix);
        out.append(match.placeholder);
        i = copied = match.end;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

// The names of a table grouped by lowercase first letter, each group in table order. Only names
// sharing the first letter can match, so trying just that group keeps the table order's effect.
template <size_t N>
struct NameIndex {
    std::array<uint8_t, N> order{};
    std::array<uint8_t, 27> begin{};  // the group of letter L is order[begin[L], begin[L + 1])
};

// Every name starts with a letter; any other first character fails the constant evaluation.
template <size_t N>
constexpr NameIndex<N> indexByFirstLetter(const std::string_view (&names)[N]) {
    NameIndex<N> index;
    for (std::string_view name : names) {
        ++index.begin[toLowerAscii(name[0]) - 'a' + 1];
    }
    for (size_t letter = 1; letter < index.begin.size(); ++letter) {
        index.begin[letter] += index.begin[letter - 1];
    }
    std::array<uint8_t, 26> filled{};
    for (size_t n = 0; n < N; ++n) {
        const size_t letter = toLowerAscii(names[n][0]) - 'a';
        index.order[index.begin[letter] + filled[letter]++] = static_cast<uint8_t>(n);
    }
    return index;
}

constexpr auto kHiddenIndex = indexByFirstLetter(kHiddenNames);
constexpr auto kValueIndex = indexByFirstLetter(kValueNames);

// `name = value` or `name: value`. The name keeps the case it was written in, and the separator
// with its blanks collapses to the "=" that starts `replacement`.
template <size_t N>
Match matchNamedValue(std::string_view text, size_t i, const std::string_view (&names)[N],
                      const NameIndex<N>& index, std::string_view replacement) {
    const char first = toLowerAscii(text[i]);
    if (first < 'a' || first > 'z' || !isWordStart(text, i)) {
        return {};
    }
    const size_t letter = first - 'a';
    for (size_t g = index.begin[letter]; g < index.begin[letter + 1]; ++g) {
        const std::string_view name = names[index.order[g]];
        if (!startsWithIgnoringCase(text.substr(i), name)) {
            continue;
        }
        size_t k = skipBlanks(text, i + name.size());
        if (k == text.size() || (text[k] != '=' && text[k] != ':')) {
            continue;
        }
        k = skipBlanks(text, k + 1);
        const size_t valueStart = k;
        while (k < text.size() && !endsValueAt(text, k)) {
            ++k;
        }
        if (k == valueStart) {
            continue;
        }
        return {k, text.substr(i, name.size()), replacement};
    }
    return {};
}

// Hides "peer(...)" up to the first ")". The position of that ")" is kept between calls, so a
// line of many unclosed "peer(" stays linear.
class PeerListMatcher {
  public:
    Match operator()(std::string_view text, size_t i) {
        constexpr std::string_view kOpen = "peer(";
        if (text[i] != 'p' || text.size() - i <= kOpen.size() ||
            !text.substr(i).starts_with(kOpen)) {
            return {};
        }
        const size_t from = i + kOpen.size();
        if (!searched_ || (close_ != std::string_view::npos && close_ < from)) {
            close_ = text.find(')', from);
            searched_ = true;
        }
        if (close_ == std::string_view::npos) {
            return {};
        }
        return {close_ + 1, {}, "peer(<hidden>)"};
    }

  private:
    bool searched_ = false;
    size_t close_ = 0;
};

// The Base64 form of a 32-byte key: 43 characters and one "=" of padding.
Match matchKey(std::string_view text, size_t i) {
    constexpr size_t kBody = 43;
    if (text.size() - i <= kBody || !isWordStart(text, i)) {
        return {};
    }
    if (skipRun(text, i, kBase64, kBody) != i + kBody || text[i + kBody] != '=') {
        return {};
    }
    return {i + kBody + 1, {}, "<key>"};
}

// Three dot-separated parts; the header always starts with "eyJ" ('{"' in Base64).
//
// A later "eyJ" inside a header part that failed (after a "-", which starts a word) would scan
// to the same end and fail the same way, so the end of that part is kept between calls: a line
// of "eyJa-eyJa-..." stays linear.
class JwtMatcher {
  public:
    Match operator()(std::string_view text, size_t i) {
        if (i < failedHeaderEnd_ || text[i] != 'e' || !text.substr(i).starts_with("eyJ") ||
            !isWordStart(text, i)) {
            return {};
        }
        size_t k = i + 3;
        for (int part = 0; part < 3; ++part) {
            if (part > 0) {
                if (k == text.size() || text[k] != '.') {
                    return {};
                }
                ++k;
            }
            const size_t end = skipRun(text, k, kToken);
            if (part == 0) {
                failedHeaderEnd_ = end;  // only consulted after a failure: a match resumes past it
            }
            if (end == k) {
                return {};
            }
            k = end;
        }
        return {k, {}, "<jwt>"};
    }

  private:
    size_t failedHeaderEnd_ = 0;
};

// Dotted quad with an optional /prefix length; the group values are not checked.
Match matchIpv4(std::string_view text, size_t i) {
    if (!is(text[i], kDigit) || !isWordStart(text, i)) {
        return {};
    }
    size_t k = i;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (k == text.size() || text[k] != '.') {
                return {};
            }
            ++k;
        }
        const size_t end = skipRun(text, k, kDigit, 3);
        if (end == k) {
            return {};
        }
        k = end;
    }
    if (k < text.size() && text[k] == '/') {
        const size_t end = skipRun(text, k + 1, kDigit, 2);
        if (end > k + 1 && isWordEnd(text, end)) {
            return {end, {}, "<ip>"};
        }
    }
    if (!isWordEnd(text, k)) {
        return {};
    }
    return {k, {}, "<ip>"};
}

// "[hex and colons]" with a colon somewhere other than right before the "]". Scanning stops at
// the first other character, which must then be the first "]".
Match matchBracketedIpv6(std::string_view text, size_t i) {
    if (text[i] != '[') {
        return {};
    }
    size_t k = i + 1;
    while (k < text.size() && (is(text[k], kHex) || text[k] == ':')) {
        ++k;
    }
    if (k == text.size() || text[k] != ']') {
        return {};
    }
    const std::string_view inside = text.substr(i + 1, k - i - 1);
    if (inside.empty() || inside.find(':') >= inside.size() - 1) {
        return {};
    }
    return {k + 1, {}, "[<ip>]"};
}

}  // namespace

std::string applyRedactStep(RedactStep step, std::string_view text) {
    using std::string_view;
    switch (step) {
        case RedactStep::kHiddenNames:
            return rewrite(text, [](string_view t, size_t i) {
                return matchNamedValue(t, i, kHiddenNames, kHiddenIndex, "=<hidden>");
            });
        case RedactStep::kValueNames:
            return rewrite(text, [](string_view t, size_t i) {
                return matchNamedValue(t, i, kValueNames, kValueIndex, "=<value>");
            });
        case RedactStep::kPeerLists:
            return rewrite(text, PeerListMatcher{});
        case RedactStep::kKeys:
            return rewrite(text, [](string_view t, size_t i) { return matchKey(t, i); });
        case RedactStep::kJsonWebTokens:
            return rewrite(text, JwtMatcher{});
        case RedactStep::kIpv4Addresses:
            return rewrite(text, [](string_view t, size_t i) { return matchIpv4(t, i); });
        case RedactStep::kBracketedIpv6Addresses:
            return rewrite(text, [](string_view t, size_t i) { return matchBracketedIpv6(t, i); });
    }
    return std::string(text);
}

std::string redactSecrets(std::string_view text) {
    std::string out = applyRedactStep(kRedactSteps[0], text);
    for (size_t s = 1; s < std::size(kRedactSteps); ++s) {
        out = applyRedactStep(kRedactSteps[s], out);
    }
    return out;
}

}  // namespace tarvo::tunnel
