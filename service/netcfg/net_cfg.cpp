/*
 * Configures the tunnel adapter's IPv4 settings through the IpStack and later undoes them. apply
 * waits for the interface, adds the client address, and sets the MTU, metric and discovery
 * parameters. It then adds deduplicated routes and sets the DNS servers and the NRPT rule. Each
 * created route and address is recorded in routes_ and addresses_, so that removeApplied (used by
 * reapply) and teardown can delete them. teardown deletes in reverse order of creation, forgets
 * journaled routes once they are gone, clears DNS and the NRPT rule, and lifts leak protection
 * last. The destructor runs teardown, and the clock is passed in so that tests can fix time.
 */
#include "service/netcfg/net_cfg.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

using platform::AddressFamily;
using platform::IpInterfaceEntry;
using platform::Ipv4;
using platform::kErrorNotFound;
using platform::kErrorObjectAlreadyExists;
using platform::Luid;
using platform::RouteRow;
using platform::UnicastAddressRow;

// Reads microseconds from the steady clock, which never goes backward, and sleeps the calling
// thread.
NetCfgClock steadyNetCfgClock() {
    return NetCfgClock{
        [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        },
        [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

NetCfg::NetCfg(Logger logger, platform::IpStack& stack, platform::Registry& registry,
               NetCfgClock clock, ChangeJournal* journal, platform::Firewall* firewall)
    : logger_(std::move(logger)),
      stack_(stack),
      registry_(registry),
      clock_(std::move(clock)),
      journal_(journal),
      firewall_(firewall) {}

NetCfg::~NetCfg() {
    teardown();
}

void NetCfg::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

void NetCfg::logError(const std::string& text, uint32_t error) const {
    log(text + " err=" + std::to_string(error));
}

// Polls the IPv4 interface entry every kInterfacePollMs until it exists; not-found means it is not
// there yet. Any other error, or kInterfaceWaitMs or more elapsed, gives false. The elapsed time
// is logged only when the wait took at least 1 ms.
bool NetCfg::waitForInterface(Luid luid) {
    const uint64_t start = clock_.nowMicros();
    for (;;) {
        IpInterfaceEntry entry;
        const uint32_t error = stack_.getIpInterface(AddressFamily::ipv4, luid, entry);
        const uint64_t elapsedMs = (clock_.nowMicros() - start) / 1000;
        if (error == 0) {
            if (elapsedMs > 0) {
                log("netcfg: ip interface appeared after " + std::to_string(elapsedMs) + "ms");
            }
            return true;
        }
        if (error != kErrorNotFound) {
            logError("netcfg: GetIpInterfaceEntry(wait)", error);
            return false;
        }
        if (elapsedMs >= kInterfaceWaitMs) {
            log("netcfg: ip interface did not appear within " + std::to_string(kInterfaceWaitMs) +
                "ms");
            return false;
        }
        clock_.sleepMs(kInterfacePollMs);
    }
}

// Deletes copies of address held by other interfaces that are not up, so a leftover on a
// disconnected adapter cannot block creating the address here. An interface whose entry cannot be
// read counts as not up. Returns how many copies were deleted, or 0 if the address table cannot be
// read.
int NetCfg::removeStaleAddressCopies(Luid luid, const Ipv4& address) {
    std::vector<UnicastAddressRow> table;
    if (stack_.getUnicastAddressTable(table) != 0) {
        return 0;
    }
    int removed = 0;
    for (const auto& row : table) {
        if (!(row.address == address) || row.interfaceLuid == luid) {
            continue;
        }
        platform::IfEntry entry;
        if (stack_.getIfEntry(row.interfaceLuid, entry) == 0 &&
            entry.operStatus == platform::kIfOperStatusUp) {
            continue;  // in use on a live interface: not ours to take
        }
        const uint32_t error = stack_.deleteUnicastAddress(row);
        if (error == 0) {
            ++removed;
            log("netcfg: removed stale address from a disconnected interface, ifIndex=" +
                std::to_string(row.interfaceIndex));
        } else if (error != kErrorNotFound) {
            logError("netcfg: delete stale address", error);
        }
    }
    return removed;
}

bool NetCfg::addAddress(Luid luid, const AdapterNetworkSettings& settings) {
    UnicastAddressRow row;
    if (!platform::parseIpv4(settings.address, row.address)) {
        log("netcfg: bad client ip " + settings.address);
        return false;
    }
    row.interfaceLuid = luid;
    row.onLinkPrefixLength = settings.prefixLength;
    row.dadState = platform::kDadStatePreferred;
    uint32_t error = stack_.createUnicastAddress(row);
    // Retries once, and only if a stale copy was actually removed. If the address still exists
    // after that, it is accepted and recorded as this object's.
    if (error == kErrorObjectAlreadyExists && removeStaleAddressCopies(luid, row.address) > 0) {
        error = stack_.createUnicastAddress(row);
    }
    if (error != 0 && error != kErrorObjectAlreadyExists) {
        logError("netcfg: CreateUnicastIpAddressEntry", error);
        return false;
    }
    addresses_.push_back(row);
    return true;
}

bool NetCfg::setInterfaceParameters(Luid luid, uint32_t mtu) {
    IpInterfaceEntry v4;
    // An IPv4 failure returns false; IPv6 failures below are only logged, and the call still
    // succeeds.
    if (uint32_t error = stack_.getIpInterface(AddressFamily::ipv4, luid, v4)) {
        logError("netcfg: GetIpInterfaceEntry(v4)", error);
        return false;
    }
    // Sets a fixed metric of 5 instead of an automatic one, and turns off router discovery,
    // duplicate address detection and stateful configuration, for both families.
    const auto tune = [](IpInterfaceEntry& e) {
        e.useAutomaticMetric = false;
        e.metric = 5;
        e.routerDiscoveryBehavior = platform::kRouterDiscoveryDisabled;
        e.dadTransmits = 0;
        e.managedAddressConfigurationSupported = false;
        e.otherStatefulConfigurationSupported = false;
    };
    tune(v4);
    v4.nlMtu = mtu;
    v4.sitePrefixLength = 0;
    if (uint32_t error = stack_.setIpInterface(v4)) {
        logError("netcfg: SetIpInterfaceEntry(v4)", error);
        return false;
    }

    IpInterfaceEntry v6;
    if (uint32_t error = stack_.getIpInterface(AddressFamily::ipv6, luid, v6)) {
        logError("netcfg: GetIpInterfaceEntry(v6) (non-fatal)", error);
        return true;
    }
    tune(v6);
    v6.nlMtu = kFallbackMtu;  // the IPv6 minimum, whatever the IPv4 MTU is
    if (uint32_t error = stack_.setIpInterface(v6)) {
        logError("netcfg: SetIpInterfaceEntry(v6) (non-fatal)", error);
    }
    return true;
}

// An empty nextHop leaves the row's next hop unset. A route that already exists counts as added
// and is recorded.
bool NetCfg::addRoute(Luid luid, const std::string& network, uint8_t prefixLength,
                      const std::string& nextHop) {
    RouteRow row;
    row.interfaceLuid = luid;
    if (!platform::parseIpv4(network, row.destination)) {
        log("netcfg: bad route network " + network);
        return false;
    }
    row.prefixLength = prefixLength;
    if (!nextHop.empty() && !platform::parseIpv4(nextHop, row.nextHop)) {
        log("netcfg: bad next hop " + nextHop);
        return false;
    }
    row.metric = 0;
    const uint32_t error = stack_.createRoute(row);
    if (error != 0 && error != kErrorObjectAlreadyExists) {
        logError("netcfg: CreateIpForwardEntry2 " + network + "/" + std::to_string(prefixLength),
                 error);
        return false;
    }
    routes_.push_back(row);
    return true;
}

bool NetCfg::setDnsServers(Luid luid, const std::vector<std::string>& servers) {
    if (servers.empty()) {
        return true;
    }
    std::string joined;
    for (const auto& s : servers) {
        joined += (joined.empty() ? "" : ",") + s;
    }
    platform::Guid guid;
    if (uint32_t error = stack_.luidToGuid(luid, guid)) {
        logError("netcfg: ConvertInterfaceLuidToGuid", error);
        return false;
    }
    if (uint32_t error = stack_.setInterfaceDnsServers(guid, joined)) {
        logError("netcfg: SetInterfaceDnsSettings", error);
        return false;
    }
    dnsSet_ = true;
    dnsInterfaceLuid_ = luid;
    return true;
}

// Picks the up interface that has a default route (prefix 0) and the lowest route metric plus
// interface metric, skipping the tunnel itself. It returns that link's MTU minus 80, but never
// less than 576. Example: 1500 gives 1420, and 600 gives 576. A result of 0 means no candidate was
// found or the route table could not be read.
uint32_t NetCfg::computeAutoMtu(Luid exclude) {
    std::vector<RouteRow> table;
    if (stack_.getRouteTable(table) != 0) {
        return 0;
    }
    bool found = false;
    uint64_t bestKey = 0;
    uint32_t bestMtu = 0;
    for (const auto& route : table) {
        if (route.prefixLength != 0 || route.interfaceLuid == exclude) {
            continue;
        }
        platform::IfEntry link;
        if (stack_.getIfEntry(route.interfaceLuid, link) != 0 ||
            link.operStatus != platform::kIfOperStatusUp || link.mtu == 0) {
            continue;
        }
        IpInterfaceEntry ipif;
        if (stack_.getIpInterface(AddressFamily::ipv4, route.interfaceLuid, ipif) != 0) {
            continue;
        }
        // 64 bits: two large 32-bit metrics must not wrap into a small sum.
        const uint64_t key = uint64_t{route.metric} + ipif.metric;
        if (!found || key < bestKey) {
            found = true;
            bestKey = key;
            bestMtu = link.mtu;
        }
    }
    if (!found) {
        return 0;
    }
    return std::max<uint32_t>(bestMtu > 80 ? bestMtu - 80 : 0, 576);
}

bool NetCfg::apply(Luid luid, const AdapterNetworkSettings& settings) {
    if (!waitForInterface(luid) || !addAddress(luid, settings)) {
        return false;
    }

    // A settings.mtu of 0 or less asks for the automatic value, which falls back to kFallbackMtu
    // when none is found.
    uint32_t mtu = settings.mtu > 0 ? static_cast<uint32_t>(settings.mtu) : 0;
    if (settings.mtu < 1) {
        mtu = computeAutoMtu(luid);
        const bool fellBack = mtu == 0;
        if (fellBack) {
            mtu = kFallbackMtu;
        }
        log("netcfg: auto mtu = " + std::to_string(mtu) +
            (fellBack ? " (no default route, fell back)" : ""));
    }
    if (!setInterfaceParameters(luid, mtu)) {
        return false;
    }

    // A DNS failure fails apply; a missing NRPT rule only produces a warning.
    const auto dnsAndNrpt = [&] {
        if (!setDnsServers(luid, settings.dnsServers)) {
            return false;
        }
        if (!installNrptRule(settings.dnsServers)) {
            log("netcfg: warning: NRPT rule not installed; DNS queries may still be answered by "
                "the physical resolver (SMHNR)");
        }
        return true;
    };

    // With routes off, only the address, the interface parameters and DNS are set.
    if (!settings.installRoutes) {
        if (!dnsAndNrpt()) {
            return false;
        }
        log("netcfg: applied ip=" + settings.address + " routes=off dns=" +
            std::to_string(settings.dnsServers.size()) + " mtu=" + std::to_string(mtu));
        return true;
    }

    // Pairs compare as text, so a DNS server inside a routed prefix still gets its own /32.
    std::vector<std::pair<std::string, uint8_t>> added;
    const auto route = [&](const std::string& network, uint8_t prefixLength) {
        const std::pair<std::string, uint8_t> key{network, prefixLength};
        if (std::find(added.begin(), added.end(), key) != added.end()) {
            return true;
        }
        if (!addRoute(luid, network, prefixLength, "")) {
            return false;
        }
        added.push_back(key);
        return true;
    };
    // Order: the service address as a /32, then the configured routes, then a /32 per DNS server.
    // DNS servers are set only after the routes exist.
    if (!settings.serviceAddress.empty() && !route(settings.serviceAddress, 32)) {
        return false;
    }
    for (const auto& r : settings.routes) {
        if (!route(r.network, r.prefixLength)) {
            return false;
        }
    }
    for (const auto& server : settings.dnsServers) {
        if (!route(server, 32)) {
            return false;
        }
    }
    if (!dnsAndNrpt()) {
        return false;
    }
    log("netcfg: applied ip=" + settings.address + " routes=" + std::to_string(routes_.size()) +
        " dns=" + std::to_string(settings.dnsServers.size()) + " mtu=" + std::to_string(mtu));
    return true;
}

void NetCfg::removeApplied(Luid luid) {
    // A row whose delete failed stays recorded, so that teardown tries it again rather than
    // leaving a route or address nobody owns.
    std::vector<RouteRow> keptRoutes;
    std::vector<bool> dropRoute(routes_.size(), false);
    // Deletes in reverse order of creation and marks the rows to drop, then rebuilds the list in
    // its original order. Rows of other interfaces are left untouched.
    for (size_t i = routes_.size(); i-- > 0;) {
        if (!(routes_[i].interfaceLuid == luid)) {
            continue;
        }
        const uint32_t error = stack_.deleteRoute(routes_[i]);
        if (error != 0 && error != kErrorNotFound) {
            logError("netcfg: reapply DeleteIpForwardEntry2", error);
        } else {
            dropRoute[i] = true;
        }
    }
    for (size_t i = 0; i < routes_.size(); ++i) {
        if (!dropRoute[i]) {
            keptRoutes.push_back(routes_[i]);
        }
    }
    routes_ = std::move(keptRoutes);

    std::vector<UnicastAddressRow> keptAddresses;
    std::vector<bool> dropAddress(addresses_.size(), false);
    for (size_t i = addresses_.size(); i-- > 0;) {
        if (!(addresses_[i].interfaceLuid == luid)) {
            continue;
        }
        const uint32_t error = stack_.deleteUnicastAddress(addresses_[i]);
        if (error != 0 && error != kErrorNotFound) {
            logError("netcfg: reapply DeleteUnicastIpAddressEntry", error);
        } else {
            dropAddress[i] = true;
        }
    }
    for (size_t i = 0; i < addresses_.size(); ++i) {
        if (!dropAddress[i]) {
            keptAddresses.push_back(addresses_[i]);
        }
    }
    addresses_ = std::move(keptAddresses);
}

// The logged gap runs from before removal to the end of apply, the span during which the routes
// may be missing.
bool NetCfg::reapply(Luid luid, const AdapterNetworkSettings& settings) {
    const uint64_t start = clock_.nowMicros();
    removeApplied(luid);
    const bool ok = apply(luid, settings);
    if (logger_) {
        const uint64_t gapMs = (clock_.nowMicros() - start) / 1000;
        log(std::string("netcfg: reapply ") + (ok ? "ok" : "FAILED") + ", route gap " +
            std::to_string(gapMs) + "ms");
    }
    return ok;
}

void NetCfg::teardown() {
    // Deletes in reverse order of creation. A not-found delete counts as gone, so the journal
    // entry is forgotten too.
    for (size_t i = routes_.size(); i-- > 0;) {
        const uint32_t error = stack_.deleteRoute(routes_[i]);
        if (error != 0 && error != kErrorNotFound) {
            // Still in the system: the journal keeps it for the next start to remove.
            logError("netcfg: DeleteIpForwardEntry2", error);
        } else if (journal_ != nullptr) {
            journal_->forgetRoute(routes_[i]);
        }
    }
    routes_.clear();
    // Addresses leave the list even when their deletion fails.
    for (size_t i = addresses_.size(); i-- > 0;) {
        const uint32_t error = stack_.deleteUnicastAddress(addresses_[i]);
        if (error != 0 && error != kErrorNotFound) {
            logError("netcfg: DeleteUnicastIpAddressEntry", error);
        }
    }
    addresses_.clear();
    if (dnsSet_) {
        platform::Guid guid;
        if (stack_.luidToGuid(dnsInterfaceLuid_, guid) == 0) {
            // An empty server string clears the DNS servers that setDnsServers set.
            stack_.setInterfaceDnsServers(guid, "");
        }
        dnsSet_ = false;
    }
    removeNrptRule();
    // Last: until the routes are gone, traffic they would have carried is blocked, not leaked.
    removeLeakProtection();
}

}  // namespace tarvo::tunnel
