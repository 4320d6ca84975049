// Bypass host routes: the tunnel's server and the manager addresses reached over the physical
// interface even when the tunnel's routes would capture them.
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

}  // namespace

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
        if (stack_.getBestRoute(a.luid, kProbeDestination, route) != 0 ||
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
    if (uint32_t error = stack_.getBestRoute(physical, address, best)) {
        logError("netcfg: GetBestRoute2 for bypass", error);
        return false;
    }
    RouteRow row;
    row.interfaceLuid = physical;
    row.destination = address;
    row.prefixLength = 32;
    row.nextHop = best.nextHop;
    row.metric = 0;
    const uint32_t error = stack_.createRoute(row);
    if (error != 0 && error != platform::kErrorObjectAlreadyExists) {
        logError("netcfg: bypass CreateIpForwardEntry2", error);
        return false;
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
    const Luid current = routes_.back().interfaceLuid;

    // Copies on interfaces that no longer carry the path go; one whose delete failed stays
    // recorded so that teardown still removes it.
    std::vector<RouteRow> kept;
    for (const auto& row : routes_) {
        if (isBypassFor(row, address) && !(row.interfaceLuid == exclude) &&
            !(row.interfaceLuid == current)) {
            const uint32_t error = stack_.deleteRoute(row);
            if (error != 0 && error != platform::kErrorNotFound) {
                logError("netcfg: delete stale bypass", error);
                kept.push_back(row);
            }
            continue;
        }
        kept.push_back(row);
    }

    // Later copies on the current interface describe the same system route (the add above may
    // have met it as already existing): keep one.
    routes_.clear();
    bool seen = false;
    for (const auto& row : kept) {
        if (isBypassFor(row, address) && row.interfaceLuid == current) {
            if (seen) {
                continue;
            }
            seen = true;
        }
        routes_.push_back(row);
    }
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
