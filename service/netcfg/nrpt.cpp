// The catch-all NRPT rule: one volatile registry key that the DNS client reads, sending every
// name to the tunnel's DNS servers.
#include <memory>

#include "service/netcfg/net_cfg.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

namespace {

// Text as the registry stores REG_SZ: each byte widened to UTF-16LE, with the terminator.
std::vector<uint8_t> wideBytes(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2 + 2);
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> dword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

bool NetCfg::installNrptRule(const std::vector<std::string>& servers) {
    if (servers.empty()) {
        removeNrptRule();
        return true;
    }
    std::string joined;
    for (const auto& s : servers) {
        joined += (joined.empty() ? "" : ";") + s;
    }

    // The key is volatile, yet it outlives the process until the system restarts.
    if (journal_ != nullptr) {
        journal_->recordNrptRule(kNrptRuleName);
    }
    std::unique_ptr<platform::RegistryKey> key;
    if (uint32_t error = registry_.createKey(kNrptRuleKey, true, key)) {
        logError("netcfg: nrpt RegCreateKeyEx", error);
        if (journal_ != nullptr && !nrptInstalled_) {
            journal_->forgetNrptRule(kNrptRuleName);
        }
        return false;
    }
    // The namespace "." as a one-entry multi-string: ".", its terminator, the list terminator.
    const std::vector<uint8_t> name{0x2E, 0x00, 0x00, 0x00, 0x00, 0x00};
    const struct {
        const char16_t* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } values[] = {{u"Name", platform::kRegMultiSz, name},
                  {u"GenericDNSServers", platform::kRegSz, wideBytes(joined)},
                  {u"ConfigOptions", platform::kRegDword, dword(8)},
                  {u"Version", platform::kRegDword, dword(2)}};
    bool allWritten = true;
    for (const auto& v : values) {
        if (uint32_t error = key->setValue(v.name, v.type, v.data)) {
            logError("netcfg: nrpt RegSetValueEx", error);
            allWritten = false;
        }
    }
    key.reset();
    if (!allWritten) {
        // A half-written rule would send names to the wrong place: take it away entirely.
        if (registry_.deleteTree(kNrptRuleKey) == 0 && journal_ != nullptr) {
            journal_->forgetNrptRule(kNrptRuleName);
        }
        return false;
    }
    nrptInstalled_ = true;
    log("netcfg: nrpt catch-all -> " + joined);
    return true;
}

void NetCfg::removeNrptRule() {
    if (!nrptInstalled_) {
        return;
    }
    const uint32_t error = registry_.deleteTree(kNrptRuleKey);
    if (error != 0 && error != platform::kErrorFileNotFound) {
        logError("netcfg: nrpt RegDeleteTree", error);
    } else if (journal_ != nullptr) {
        journal_->forgetNrptRule(kNrptRuleName);
    }
    nrptInstalled_ = false;
}

void removeStaleNrptRule(platform::Registry& registry, const Logger& logger) {
    const uint32_t error = registry.deleteTree(kNrptRuleKey);
    if (!logger || error == platform::kErrorFileNotFound) {
        return;
    }
    if (error == 0) {
        logger("netcfg: removed a stale NRPT rule left by a previous run");
    } else {
        logger("netcfg: nrpt stale RegDeleteTree err=" + std::to_string(error));
    }
}

}  // namespace tarvo::tunnel
