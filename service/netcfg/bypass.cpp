// Bypass host routes: the tunnel's server and the manager addresses reached over the physical
// interface even when the tunnel's routes would capture them.
#include <algorithm>

#include "service/netcfg/net_cfg.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

using platform::AddressFamily;
using platform::Ipv4;
using platform::Luid;
using platform::RouteRow;

namespace {

// Where the physical path is probed: any public address will do.
const Ipv4 kProbeDestination{{1, 1, 1, 1}};

bool isBypassFor(const RouteRow& row, const Ipv4& target) {
    return row.prefixLength == 32 && row.destination == target;
}

// The identity the system gives a route: two rows alike in these are one system route.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
    return a.interfaceLuid == b.interfaceLuid && a.destination == b.destination &&
           a.prefixLength == b.prefixLength && a.nextHop == b.nextHop;
}

}  // namespace

bool NetCfg::ownsBypass(const RouteRow& row) const {
    return row.prefixLength == 32 &&
           std::any_of(routes_.begin(), routes_.end(), [&](auto& r) { return sameRoute(r, row); });
}

bool NetCfg::routeInPlace(const RouteRow& row) {
    std::vector<RouteRow> table;
    if (stack_.getRouteTable(table) != 0) {
        return false;  // not known: taken as ours, as before routes had an origin
    }
    return std::any_of(table.begin(), table.end(), [&](auto& r) { return sameRoute(r, row); });
}

// Once our host route exists, the system's best route to the target is that route, with the
// gateway it was made for; after the gateway changes the lookup would only repeat the old one.
// So our own rows are left out and the choice is made again from the table, by the same rule.
uint32_t NetCfg::bestRouteIgnoringOwnBypass(Luid luid, const Ipv4& destination, RouteRow& out) {
    RouteRow best;
    if (uint32_t error = stack_.getBestRoute(luid, destination, best)) {
        return error;
    }
    if (!ownsBypass(best)) {
        out = best;
        return 0;
    }
    std::vector<RouteRow> table;
    if (uint32_t error = stack_.getRouteTable(table)) {
        return error;
    }
    // All candidates leave over one interface, so its interface metric adds alike to each.
    const RouteRow* chosen = nullptr;
    for (const auto& row : table) {
        if (!(row.interfaceLuid == luid) || row.prefixLength > 32 ||
            !platform::ipv4InPrefix(destination, row.destination, row.prefixLength) ||
            ownsBypass(row)) {
            continue;
        }
        if (chosen == nullptr || row.prefixLength > chosen->prefixLength ||
            (row.prefixLength == chosen->prefixLength && row.metric < chosen->metric)) {
            chosen = &row;
        }
    }
    if (chosen == nullptr) {
        return platform::kErrorNetworkUnreachable;
    }
    out = *chosen;
    return 0;
}

bool NetCfg::selectPhysicalInterface(Luid exclude, Luid& luid, uint32_t& index) {
    std::vector<platform::AdapterInfo> adapters;
    if (stack_.getAdapters(adapters) != 0) {
        return false;
    }
    const platform::AdapterInfo* best = nullptr;
    uint32_t bestMetric = 0;
    for (const auto& a : adapters) {
        if (a.luid == exclude || a.operStatus != platform::kIfOperStatusUp ||
            a.ifType == platform::kIfTypeSoftwareLoopback || a.ifType == platform::kIfTypeTunnel ||
            a.ifType == platform::kIfTypePropVirtual || a.unicastAddresses.empty()) {
            continue;
        }
        RouteRow route;
        if (bestRouteIgnoringOwnBypass(a.luid, kProbeDestination, route) != 0 ||
            route.interfaceLuid == exclude) {
            continue;
        }
        if (best == nullptr || route.metric < bestMetric) {
            best = &a;
            bestMetric = route.metric;
        }
    }
    if (best == nullptr) {
        return false;
    }
    log("netcfg: physical interface ifIndex=" + std::to_string(best->interfaceIndex) +
        " metric=" + std::to_string(bestMetric));
    luid = best->luid;
    index = best->interfaceIndex;
    return true;
}

bool NetCfg::addBypassRoute(const std::string& target, Luid exclude) {
    Luid physical;
    uint32_t physicalIndex = 0;
    if (!selectPhysicalInterface(exclude, physical, physicalIndex)) {
        log("netcfg: no physical interface for bypass " + target);
        return false;
    }
    Ipv4 address;
    if (!platform::parseIpv4(target, address)) {
        log("netcfg: bad bypass ip " + target);
        return false;
    }
    RouteRow best;
    if (uint32_t error = bestRouteIgnoringOwnBypass(physical, address, best)) {
        logError("netcfg: GetBestRoute2 for bypass", error);
        return false;
    }
    RouteRow row;
    row.interfaceLuid = physical;
    row.destination = address;
    row.prefixLength = 32;
    row.nextHop = best.nextHop;
    row.metric = 0;
    row.interfaceIndex = physicalIndex;
    // Recorded first: a crash right after the create still leaves the route findable. A route
    // already in place is recorded as found, so that a start after a crash leaves it alone; one
    // this run made before stays recorded as made.
    bool added = false;
    if (journal_ != nullptr) {
        added = journal_->recordRoute(row, !routeInPlace(row));
    }
    const uint32_t error = stack_.createRoute(row);
    if (error != 0 && error != platform::kErrorObjectAlreadyExists) {
        logError("netcfg: bypass CreateIpForwardEntry2", error);
        if (journal_ != nullptr && !ownsBypass(row)) {
            journal_->forgetRoute(row);
        }
        return false;
    }
    if (error == platform::kErrorObjectAlreadyExists && added) {
        // Made by someone else between the look and the create.
        journal_->markRouteFound(row);
    }
    routes_.push_back(row);
    log("netcfg: bypass route added for " + target + " ifIndex=" + std::to_string(physicalIndex));
    return true;
}

bool NetCfg::refreshBypassRoute(const std::string& target, Luid exclude) {
    Ipv4 address;
    if (!platform::parseIpv4(target, address)) {
        log("netcfg: bad bypass ip on refresh " + target);
        return false;
    }
    if (!addBypassRoute(target, exclude)) {
        log("netcfg: keep existing bypass for " + target);
        return false;
    }
    const RouteRow fresh = routes_.back();

    // Every other bypass row for the target is outdated: on an interface that no longer carries
    // the path, or on the same one through a gateway that is gone. A row whose delete failed
    // stays recorded so that teardown still removes it. Copies of the fresh row describe the
    // same system route (the add may have met it as already existing): one is kept.
    std::vector<RouteRow> kept;
    bool seen = false;
    for (const auto& row : routes_) {
        if (!isBypassFor(row, address) || row.interfaceLuid == exclude) {
            kept.push_back(row);
        } else if (sameRoute(row, fresh)) {
            if (!seen) {
                kept.push_back(row);
            }
            seen = true;
        } else {
            const uint32_t error = stack_.deleteRoute(row);
            if (error != 0 && error != platform::kErrorNotFound) {
                logError("netcfg: delete stale bypass", error);
                kept.push_back(row);
            } else if (journal_ != nullptr) {
                journal_->forgetRoute(row);
            }
        }
    }
    routes_ = std::move(kept);
    return true;
}

void NetCfg::checkBypassTargets(const std::vector<std::string>& targets, Luid tunnel) {
    if (!logger_ || targets.empty()) {
        return;
    }
    std::vector<RouteRow> table;
    if (stack_.getRouteTable(table) != 0) {
        return;
    }
    for (const auto& target : targets) {
        Ipv4 address;
        if (!platform::parseIpv4(target, address)) {
            continue;
        }
        const RouteRow* winner = nullptr;
        platform::IpInterfaceEntry winnerInterface;
        uint64_t winnerCost = 0;
        for (const auto& row : table) {
            if (row.prefixLength > 32 ||
                !platform::ipv4InPrefix(address, row.destination, row.prefixLength)) {
                continue;
            }
            platform::IfEntry link;
            platform::IpInterfaceEntry ipif;
            if (stack_.getIfEntry(row.interfaceLuid, link) != 0 ||
                link.operStatus != platform::kIfOperStatusUp ||
                stack_.getIpInterface(AddressFamily::ipv4, row.interfaceLuid, ipif) != 0) {
                continue;
            }
            const uint64_t cost = uint64_t{row.metric} + ipif.metric;
            if (winner == nullptr || row.prefixLength > winner->prefixLength ||
                (row.prefixLength == winner->prefixLength && cost < winnerCost)) {
                winner = &row;
                winnerInterface = ipif;
                winnerCost = cost;
            }
        }
        if (winner == nullptr) {
            log("netcfg: warning: no route at all for bypass target " + target);
        } else if (winner->interfaceLuid == tunnel) {
            log("netcfg: warning: " + target + " is routed INTO the tunnel (prefix /" +
                std::to_string(winner->prefixLength) +
                ") \u2014 self-loop for the endpoint, control-plane deadlock for the manager");
        } else if (winnerInterface.forwardingEnabled || winnerInterface.weakHostSend) {
            log("netcfg: warning: the physical interface carrying " + target +
                " has Forwarding/WeakHostSend enabled, which can cause routing loops");
        }
    }
}

}  // namespace tarvo::tunnel
