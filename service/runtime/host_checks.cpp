/*
 * Three start-up checks that report only through an optional logger. One reads the Dnscache start
 * type. One finds the first loaded driver whose file is named netkvm.sys and compares its file
 * version with a known-bad window. One strips the process token of every privilege not on the
 * host's kept list. All of them reach the system only through the platform ServiceManager and
 * ProcessHost interfaces, so tests can drive them with simulated hosts. A failing query ends a
 * check with at most one log line and never with an error.
 */
#include "service/runtime/host_checks.h"

#include <algorithm>
#include <string_view>

#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

namespace {

constexpr uint64_t fileVersion(uint64_t major, uint64_t minor, uint64_t build, uint64_t rev) {
    return major << 48 | minor << 32 | build << 16 | rev;
}

// NetKVM releases from 40.0.0.0 up to the fix in 100.85.104.20800 are known to break the tunnel.
constexpr uint64_t kNetKvmFirstBad = fileVersion(40, 0, 0, 0);
// This bound is inclusive, one build below the first fixed release.
constexpr uint64_t kNetKvmLastBad = fileVersion(100, 85, 104, 20799);
// The byte count that enumDeviceDrivers reports in `needed` is divided by this to get the number
// of entries.
constexpr uint32_t kDriverEntryBytes = 8;
// Longest privilege name text the removal list takes, in UTF-8 bytes.
constexpr size_t kMaxPrivilegeNameBytes = 127;

// Compares only the text after the last backslash, ignoring case for ASCII letters, so
// mynetkvm.sys and netkvm.sys.bak do not match. A path with no backslash is compared whole.
bool isNetKvm(std::u16string_view path) {
    const auto slash = path.find_last_of(u'\\');
    const std::u16string_view file =
        slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    constexpr std::u16string_view kName = u"netkvm.sys";
    return std::equal(file.begin(), file.end(), kName.begin(), kName.end(),
                      [](char16_t a, char16_t b) {
                          const auto lower = [](char16_t c) {
                              // Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other character
                              // compares unchanged.
                              return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
                          };
                          return lower(a) == lower(b);
                      });
}

// Puts ", " between names and " and " before the last: {a, b, c} gives "a, b and c". One name
// stands alone, and an empty list gives an empty string.
std::string joinKept(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " and " : ", ";
        }
        text += names[i];
    }
    return text;
}

// "SeLoadDriverPrivilege" is named "SeLoadDriver" in the skip message.
std::string shortName(std::string name) {
    constexpr std::string_view kSuffix = "Privilege";
    // The name must be longer than the suffix, so a name that is exactly "Privilege" is returned
    // unchanged.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
        name.resize(name.size() - kSuffix.size());
    }
    return name;
}

// An empty Logger is allowed; the checks then run without output.
void log(const Logger& logger, const std::string& text) {
    if (logger) {
        logger(text);
    }
}

}  // namespace

void checkDnsClientService(platform::ServiceManager& services, const Logger& logger) {
    uint32_t startType = 0;
    // Warns only when the query succeeds and reports disabled. A failed query, a missing service
    // or any other start type stays silent.
    if (services.queryStartType("Dnscache", startType) && startType == platform::kServiceDisabled) {
        log(logger,
            "warning: the Dnscache service is disabled; tunnel DNS will be set but name "
            "resolution will fail");
    }
}

void checkNetKvmDriver(platform::ProcessHost& host, const Logger& logger) {
    std::vector<uint64_t> bases;
    uint32_t needed = 0;
    // The first call, made with an empty vector, serves only to learn `needed`.
    if (!host.enumDeviceDrivers(bases, needed)) {
        return;
    }
    // Whole entries plus one, for a driver loaded between the two calls.
    bases.resize((needed + kDriverEntryBytes - 1) / kDriverEntryBytes + 1);
    if (!host.enumDeviceDrivers(bases, needed)) {
        return;
    }
    // `needed` can exceed what the vector holds if more drivers loaded in the meantime. Clamping
    // keeps the loop within the filled slots.
    const size_t listed = std::min<size_t>(needed / kDriverEntryBytes, bases.size());
    for (size_t i = 0; i < listed; ++i) {
        std::u16string name;
        // A driver whose file name cannot be read is skipped, and the search goes on.
        if (!host.deviceDriverFileName(bases[i], name) || !isNetKvm(name)) {
            continue;
        }
        // Kernel paths such as \SystemRoot\... open only through the global root.
        const std::u16string path = name.starts_with(u'\\') ? u"\\\\?\\GLOBALROOT" + name : name;
        platform::FileVersion version;
        if (host.fileVersion(path, version)) {
            // `ms` holds major << 16 | minor and `ls` holds build << 16 | rev, so this yields the
            // same layout that fileVersion builds.
            const uint64_t v = uint64_t{version.ms} << 32 | version.ls;
            if (v >= kNetKvmFirstBad && v <= kNetKvmLastBad) {
                log(logger,
                    "warning: the VirtIO network driver (NetKVM) is out of date and may cause "
                    "known problems; please update to v100.85.104.20800 or later");
            }
        }
        // The check ends at the first matching driver whether or not its version could be read, so
        // later matches are never examined.
        return;
    }
}

// The steps run in order. Each failure before the adjustment logs one line and returns with
// nothing asked of the token.
void hardenPrivileges(platform::ProcessHost& host, const Logger& logger) {
    uint32_t error = 0;
    const std::unique_ptr<platform::ProcessToken> token = host.openProcessToken(error);
    if (!token) {
        log(logger, "privileges: OpenProcessToken failed err=" + std::to_string(error));
        return;
    }
    const std::vector<std::string> keptNames = host.keptPrivileges();
    std::vector<platform::PrivilegeId> kept;
    for (size_t i = 0; i < keptNames.size(); ++i) {
        platform::PrivilegeId id;
        if (token->lookupPrivilegeValue(keptNames[i], id)) {
            kept.push_back(id);
        } else if (i == 0) {
            log(logger, "privileges: LookupPrivilegeValue(" + shortName(keptNames[0]) +
                            ") failed, skip hardening");
            return;
        }
        // A later one that is unknown is simply not kept.
    }
    const uint32_t size = token->privilegesSize();
    // Zero and any size under 4 bytes are both treated as no size.
    if (size < 4) {
        log(logger, "privileges: GetTokenInformation gave no size");
        return;
    }
    std::vector<platform::PrivilegeEntry> entries;
    if (!token->readPrivileges(size, entries, error)) {
        log(logger, "privileges: GetTokenInformation failed err=" + std::to_string(error));
        return;
    }
    std::string removed;
    uint32_t count = 0;
    for (auto& entry : entries) {
        // Kept entries stay in the list with the attributes the token reported.
        if (std::find(kept.begin(), kept.end(), entry.id) != kept.end()) {
            continue;
        }
        std::u16string name;
        if (token->lookupPrivilegeName(entry.id, name)) {
            const std::string utf8 = platform::utf16ToUtf8(name);
            // A name that cannot be looked up, or that is empty or longer than 127 bytes, is left
            // out of the removed text, but its privilege is still removed and counted.
            if (!utf8.empty() && utf8.size() <= kMaxPrivilegeNameBytes) {
                removed += (removed.empty() ? "" : ", ") + utf8;
            }
        }
        entry.attributes = platform::kPrivilegeRemoved;
        ++count;
    }
    // The count is also zero when every entry on the token is a kept one.
    if (entries.empty() || count == 0) {
        log(logger, "privileges: nothing to drop");
        return;
    }
    // One call carries the whole list, kept entries included.
    if (!token->adjustPrivileges(entries, error)) {
        // Where a failure can leave part of the change behind (which cannot be undone), the
        // line says what was applied.
        const std::string applied = token->appliedDespiteFailure();
        log(logger, "privileges: AdjustTokenPrivileges failed err=" + std::to_string(error) +
                        (applied.empty() ? "" : "; " + applied));
        return;
    }
    // The kept part names the requested names, so a later name whose lookup failed is still shown
    // as kept even though it was removed.
    log(logger, "privileges: dropped " + std::to_string(count) + " privilege(s), kept " +
                    joinKept(keptNames));
    log(logger, "privileges: removed = " + removed);
}

}  // namespace tarvo::tunnel
