// A full tunnel's leak protection: the firewall port's blocking rule set, put in place as one
// set and taken away after everything else at teardown.
#include <string>

#include "service/netcfg/net_cfg.h"

namespace tarvo::tunnel {

namespace {

// Decides whether a set of routes makes a full tunnel, and manages the firewall's blocking rule
// set for one. Install records the set in the change journal before asking the firewall, so a
// crash right after the install still leaves an entry for the next start to undo. Remove forgets
// the entry only once the rules are gone. leakProtection_ tracks whether this object's set is in
// place, and a firewall whose rules end with the process is never journaled. kHalfOfIpv4 is 2^31,
// half the IPv4 address space.
constexpr uint64_t kHalfOfIpv4 = 2147483648ULL;

std::string describe(const platform::LeakRules& rules) {
    std::string endpoints;
    for (const auto& e : rules.endpoints) {
        const std::string address = e.address.family == platform::AddressFamily::ipv6
                                        ? "[" + platform::formatIpAddress(e.address) + "]"
                                        : platform::formatIpAddress(e.address);
        endpoints += (endpoints.empty() ? "" : ",") + address + ":" + std::to_string(e.port) +
                     (e.protocol == platform::IpProtocol::tcp ? "/tcp" : "/udp");
    }
    return "endpoint " + (endpoints.empty() ? std::string("none") : endpoints) + ", " +
           std::to_string(rules.bypassTargets.size()) + " bypass target(s), " +
           std::to_string(rules.dnsServers.size()) + " DNS server(s)";
}

}  // namespace

bool coversHalfOfIpv4(const std::vector<RoutePrefix>& routes) {
    uint64_t covered = 0;
    for (const auto& r : routes) {
        if (r.prefixLength <= 32) {
            covered += uint64_t{1} << (32 - r.prefixLength);
        }
    }
    return covered >= kHalfOfIpv4;
}

bool NetCfg::installLeakProtection(const platform::LeakRules& rules) {
    if (firewall_ == nullptr) {
        log("netcfg: leak protection unavailable: no packet filter");
        return false;
    }
    const bool journaled = journal_ != nullptr && !firewall_->endsWithProcess();
    if (journaled) {
        journal_->recordFirewall();
    }
    if (uint32_t error = firewall_->install(rules)) {
        logError("netcfg: leak protection rules not installed", error);
        // A failed update leaves the earlier set in place, so that set's journal entry must stay.
        if (journaled && !leakProtection_) {
            journal_->forgetFirewall();
        }
        return false;
    }
    // The warning appears only on the first install, not on later updates.
    if (!leakProtection_ && firewall_->endsWithProcess()) {
        log("netcfg: leak protection rules live only as long as this process: a crash lets "
            "traffic out again rather than cutting the network off");
    }
    log(std::string("netcfg: leak protection ") + (leakProtection_ ? "updated" : "on") +
        ": blocking rules in place, nothing leaves outside the tunnel but the " + describe(rules));
    leakProtection_ = true;
    return true;
}

void NetCfg::removeLeakProtection() {
    if (!leakProtection_ || firewall_ == nullptr) {
        return;
    }
    if (uint32_t error = firewall_->remove()) {
        // Still in the system: the journal keeps it for the next start to remove.
        logError("netcfg: leak protection rules not removed", error);
    } else {
        log("netcfg: leak protection off: blocking rules removed");
        if (journal_ != nullptr && !firewall_->endsWithProcess()) {
            journal_->forgetFirewall();
        }
    }
    // Cleared even when removal failed, so a second teardown does not try again; the journal entry
    // carries the set to the next start instead.
    leakProtection_ = false;
}

}  // namespace tarvo::tunnel
