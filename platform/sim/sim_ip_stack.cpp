/*
 * Simulates the IP helper calls a network layer needs: interfaces, unicast addresses, IPv4 routes,
 * DNS servers and change notifications, all kept under mutex_. Test helpers such as addInterface
 * and addRoute seed state directly. The API-style methods first call enter, which counts the call
 * and returns any fault injected by fail, either for one LUID or for all. Route and interface
 * changes call fire after mutex_ is released; address changes fire nothing. Registrations keep a
 * shared_ptr to Handlers, so they may be destroyed after the stack.
 */
#include "tarvo/platform/sim/sim_ip_stack.h"

#include <algorithm>

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

// Handlers run on the thread that made the change. The recursive lock lets a handler cause
// another change; taking it in the registration's destructor waits for a call in progress.
struct SimIpStack::Handlers {
    std::recursive_mutex mutex;
    // Shared by both maps, so an id is unique across route and interface registrations.
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> route;
    std::map<uint64_t, std::function<void()>> interface;
};

class SimIpStack::Registration final : public ChangeRegistration {
  public:
    Registration(std::shared_ptr<Handlers> handlers, uint64_t id, bool route)
        : handlers_(std::move(handlers)), id_(id), route_(route) {}
    ~Registration() override {
        std::lock_guard lock(handlers_->mutex);
        (route_ ? handlers_->route : handlers_->interface).erase(id_);
    }

  private:
    std::shared_ptr<Handlers> handlers_;
    uint64_t id_;
    // Selects which map the destructor erases from.
    bool route_;
};

namespace {

// The parse result is ignored, so callers must pass valid dotted text.
Ipv4 ip(const std::string& text) {
    Ipv4 out;
    parseIpv4(text, out);
    return out;
}

// Route identity ignores metric and interfaceIndex. Two rows that differ only in metric are
// duplicates for createRoute and the same route for deleteRoute.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
    return a.interfaceLuid == b.interfaceLuid && a.destination == b.destination &&
           a.prefixLength == b.prefixLength && a.nextHop == b.nextHop;
}

}  // namespace

SimIpStack::SimIpStack() : handlers_(std::make_shared<Handlers>()) {}
SimIpStack::~SimIpStack() = default;

// Called with mutex_ held. A fault set for this luid wins over one set for every luid under the
// nullopt key. Example: fail(createRoute, 5) and fail(createRoute, 7, 2) give 7 for luid 2, 5 for
// luid 3, and 0 once both are cleared.
uint32_t SimIpStack::enter(Op op, std::optional<uint64_t> luid) {
    ++calls_[op];
    auto it = faults_.find(op);
    if (it == faults_.end()) {
        return 0;
    }
    if (luid) {
        if (auto one = it->second.find(luid); one != it->second.end()) {
            return one->second;
        }
    }
    auto all = it->second.find(std::nullopt);
    return all == it->second.end() ? 0 : all->second;
}

// The returned pointer points into interfaces_ and is good only while mutex_ is held and the
// vector is unchanged.
SimIpStack::Interface* SimIpStack::find(Luid luid) {
    for (auto& i : interfaces_) {
        if (i.luid == luid) {
            return &i;
        }
    }
    return nullptr;
}

// Derives the rest of the interface. The alias is "if" plus the index, so index 3 gives "if3". The
// IPv4 entry gets the given mtu, and the IPv6 entry gets 1280.
SimIpStack::Interface& SimIpStack::addInterface(uint64_t luid, uint32_t index, uint32_t type,
                                                uint32_t operStatus, uint32_t mtu) {
    std::lock_guard lock(mutex_);
    Interface i;
    i.luid = Luid{luid};
    i.index = index;
    i.type = type;
    i.operStatus = operStatus;
    i.mtu = mtu;
    i.alias = "if" + std::to_string(index);
    // The GUID is derived from luid and index, so setInterfaceDnsServers can find the interface by
    // the GUID that luidToGuid returns.
    i.guid.data1 = static_cast<uint32_t>(luid);
    i.guid.data2 = static_cast<uint16_t>(index);
    IpInterfaceEntry v4;
    v4.family = AddressFamily::ipv4;
    v4.nlMtu = mtu;
    IpInterfaceEntry v6 = v4;
    v6.family = AddressFamily::ipv6;
    v6.nlMtu = 1280;
    i.ipv4 = v4;
    i.ipv6 = v6;
    interfaces_.push_back(i);
    return interfaces_.back();
}

// Drops the interface together with its addresses and routes, then notifies both route and
// interface handlers.
void SimIpStack::removeInterface(uint64_t luid) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(interfaces_, [&](const Interface& i) { return i.luid.value == luid; });
        std::erase_if(addresses_,
                      [&](const UnicastAddressRow& r) { return r.interfaceLuid.value == luid; });
        std::erase_if(routes_, [&](const RouteRow& r) { return r.interfaceLuid.value == luid; });
    }
    // Handlers fire only after mutex_ is released, so they may call the stack's own methods.
    fire(handlers_, true);
    fire(handlers_, false);
}

void SimIpStack::updateInterface(uint64_t luid, const std::function<void(Interface&)>& change) {
    {
        std::lock_guard lock(mutex_);
        if (Interface* i = find(Luid{luid})) {
            // change runs with mutex_ held. An unknown luid is skipped, but interface handlers
            // still fire.
            change(*i);
        }
    }
    fire(handlers_, false);
}

SimIpStack::Interface SimIpStack::interface(uint64_t luid) {
    std::lock_guard lock(mutex_);
    Interface* i = find(Luid{luid});
    // An unknown luid yields a default Interface instead of an error.
    return i != nullptr ? *i : Interface{};
}

// Adds the address directly: there is no fault check, no duplicate check and no notification. The
// index is 0 when the interface is unknown.
void SimIpStack::addAddress(uint64_t luid, const std::string& address, uint8_t prefixLength) {
    std::lock_guard lock(mutex_);
    UnicastAddressRow row;
    row.interfaceLuid = Luid{luid};
    Interface* i = find(row.interfaceLuid);
    row.interfaceIndex = i != nullptr ? i->index : 0;
    row.address = ip(address);
    row.onLinkPrefixLength = prefixLength;
    addresses_.push_back(row);
}

// Unlike createRoute, this skips the fault check, the network-prefix check and the duplicate
// check, but it still fires route handlers.
void SimIpStack::addRoute(uint64_t luid, const std::string& destination, uint8_t prefixLength,
                          const std::string& nextHop, uint32_t metric) {
    {
        std::lock_guard lock(mutex_);
        RouteRow row;
        row.interfaceLuid = Luid{luid};
        Interface* i = find(row.interfaceLuid);
        row.interfaceIndex = i != nullptr ? i->index : 0;
        row.destination = ip(destination);
        row.prefixLength = prefixLength;
        row.nextHop = ip(nextHop);
        row.metric = metric;
        routes_.push_back(row);
    }
    fire(handlers_, true);
}

void SimIpStack::removeRoutes(uint64_t luid) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(routes_, [&](const RouteRow& r) { return r.interfaceLuid.value == luid; });
    }
    fire(handlers_, true);
}

std::vector<RouteRow> SimIpStack::routes() {
    std::lock_guard lock(mutex_);
    return routes_;
}

std::vector<UnicastAddressRow> SimIpStack::addresses() {
    std::lock_guard lock(mutex_);
    return addresses_;
}

// An error of 0 clears the fault only for that exact key; clearing a per-luid fault leaves an
// every-luid fault in place.
void SimIpStack::fail(Op op, uint32_t error, std::optional<uint64_t> luid) {
    std::lock_guard lock(mutex_);
    if (error == 0) {
        faults_[op].erase(luid);
    } else {
        faults_[op][luid] = error;
    }
}

int SimIpStack::calls(Op op) {
    std::lock_guard lock(mutex_);
    return calls_[op];
}

std::vector<std::string> SimIpStack::dnsTexts() {
    std::lock_guard lock(mutex_);
    return dnsTexts_;
}

// Handlers run with the Handlers mutex held, so a Registration destroyed on another thread waits
// for them. Because the list is copied, a handler erased during the loop still runs in this round.
void SimIpStack::fire(const std::shared_ptr<Handlers>& handlers, bool route) {
    std::lock_guard lock(handlers->mutex);
    // Copied: a handler may register or cancel.
    const auto list = route ? handlers->route : handlers->interface;
    for (const auto& [id, handler] : list) {
        handler();
    }
}

void SimIpStack::fireRouteChange() {
    fire(handlers_, true);
}

void SimIpStack::fireInterfaceChange() {
    fire(handlers_, false);
}

uint32_t SimIpStack::getIpInterface(AddressFamily family, Luid luid, IpInterfaceEntry& out) {
    std::lock_guard lock(mutex_);
    const bool v4 = family == AddressFamily::ipv4;
    // Faults are injected separately for each address family.
    if (uint32_t e = enter(v4 ? Op::getIpInterfaceV4 : Op::getIpInterfaceV6, luid.value)) {
        return e;
    }
    Interface* i = find(luid);
    // An interface without an entry for the requested family reports kErrorNotFound.
    if (i == nullptr || !(v4 ? i->ipv4 : i->ipv6)) {
        return kErrorNotFound;
    }
    // The stored row is copied, then its identity fields and connected are overwritten from the
    // interface. They therefore follow later changes to operStatus or the index.
    out = *(v4 ? i->ipv4 : i->ipv6);
    out.family = family;
    out.interfaceLuid = luid;
    out.interfaceIndex = i->index;
    out.connected = i->operStatus == kIfOperStatusUp;
    return 0;
}

uint32_t SimIpStack::setIpInterface(const IpInterfaceEntry& entry) {
    {
        std::lock_guard lock(mutex_);
        const bool v4 = entry.family == AddressFamily::ipv4;
        if (uint32_t e = enter(v4 ? Op::setIpInterfaceV4 : Op::setIpInterfaceV6,
                               entry.interfaceLuid.value)) {
            return e;
        }
        Interface* i = find(entry.interfaceLuid);
        if (i == nullptr || !(v4 ? i->ipv4 : i->ipv6)) {
            return kErrorNotFound;
        }
        // As on Windows, an IPv4 row must carry a zero site prefix length.
        if (v4 && entry.sitePrefixLength != 0) {
            return kErrorInvalidParameter;
        }
        (v4 ? i->ipv4 : i->ipv6) = entry;
    }
    fire(handlers_, false);
    return 0;
}

uint32_t SimIpStack::createUnicastAddress(UnicastAddressRow& row) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::createUnicastAddress, row.interfaceLuid.value)) {
        return e;
    }
    Interface* i = find(row.interfaceLuid);
    if (i == nullptr) {
        return kErrorNotFound;
    }
    // The duplicate check compares the address alone, across all interfaces.
    for (const auto& a : addresses_) {
        if (a.address == row.address) {
            return kErrorObjectAlreadyExists;
        }
    }
    // row is taken by reference, so the caller also sees the filled-in index.
    row.interfaceIndex = i->index;
    addresses_.push_back(row);
    return 0;
}

uint32_t SimIpStack::deleteUnicastAddress(const UnicastAddressRow& row) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::deleteUnicastAddress, row.interfaceLuid.value)) {
        return e;
    }
    // Deletion needs both the luid and the address to match.
    auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const UnicastAddressRow& a) {
        return a.interfaceLuid == row.interfaceLuid && a.address == row.address;
    });
    if (it == addresses_.end()) {
        return kErrorNotFound;
    }
    addresses_.erase(it);
    return 0;
}

uint32_t SimIpStack::getUnicastAddressTable(std::vector<UnicastAddressRow>& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getUnicastAddressTable)) {
        return e;
    }
    out = addresses_;
    return 0;
}

uint32_t SimIpStack::createRoute(RouteRow& row) {
    {
        std::lock_guard lock(mutex_);
        if (uint32_t e = enter(Op::createRoute, row.interfaceLuid.value)) {
            return e;
        }
        Interface* i = find(row.interfaceLuid);
        if (i == nullptr) {
            return kErrorNotFound;
        }
        // Like the real stacks: the prefix must be a network, without host bits.
        if (row.prefixLength > 32 ||
            (row.prefixLength < 32 &&
             (row.destination.hostOrder() & (0xFFFFFFFFu >> row.prefixLength)) != 0)) {
            return kErrorInvalidParameter;
        }
        for (const auto& r : routes_) {
            if (sameRoute(r, row)) {
                return kErrorObjectAlreadyExists;
            }
        }
        row.interfaceIndex = i->index;
        routes_.push_back(row);
    }
    fire(handlers_, true);
    return 0;
}

uint32_t SimIpStack::deleteRoute(const RouteRow& row) {
    {
        std::lock_guard lock(mutex_);
        if (uint32_t e = enter(Op::deleteRoute, row.interfaceLuid.value)) {
            return e;
        }
        // Matched by sameRoute, so the caller's metric does not need to match.
        auto it = std::find_if(routes_.begin(), routes_.end(),
                               [&](const RouteRow& r) { return sameRoute(r, row); });
        if (it == routes_.end()) {
            return kErrorNotFound;
        }
        routes_.erase(it);
    }
    fire(handlers_, true);
    return 0;
}

uint32_t SimIpStack::getRouteTable(std::vector<RouteRow>& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getRouteTable)) {
        return e;
    }
    out = routes_;
    return 0;
}

// Considers only routes on this interface that contain destination. The longest prefix wins. Among
// equal prefixes, the lower cost wins, and on a tie the first route found is kept. Example: a /8
// with metric 5 and a /16 with metric 50 both cover the destination, and the /16 wins.
uint32_t SimIpStack::getBestRoute(Luid luid, const Ipv4& destination, RouteRow& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getBestRoute, luid.value)) {
        return e;
    }
    Interface* i = find(luid);
    if (i == nullptr) {
        return kErrorNotFound;
    }
    const uint64_t interfaceMetric = i->ipv4 ? i->ipv4->metric : 0;
    const RouteRow* best = nullptr;
    uint64_t bestCost = 0;
    for (const auto& r : routes_) {
        if (!(r.interfaceLuid == luid) ||
            !ipv4InPrefix(destination, r.destination, r.prefixLength)) {
            continue;
        }
        // Every candidate shares the interface metric, so adding it never changes the choice. The
        // 64-bit sum cannot overflow.
        const uint64_t cost = uint64_t{r.metric} + interfaceMetric;
        if (best == nullptr || r.prefixLength > best->prefixLength ||
            (r.prefixLength == best->prefixLength && cost < bestCost)) {
            best = &r;
            bestCost = cost;
        }
    }
    if (best == nullptr) {
        return kErrorNetworkUnreachable;
    }
    out = *best;
    return 0;
}

uint32_t SimIpStack::getAdapters(std::vector<AdapterInfo>& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getAdapters)) {
        return e;
    }
    out.clear();
    for (const auto& i : interfaces_) {
        // Interfaces without an IPv4 entry are left out of the adapter list.
        if (!i.ipv4) {
            continue;
        }
        AdapterInfo a;
        a.luid = i.luid;
        a.interfaceIndex = i.index;
        a.ifType = i.type;
        a.operStatus = i.operStatus;
        a.description = i.alias;
        for (const auto& row : addresses_) {
            if (row.interfaceLuid == i.luid) {
                a.unicastAddresses.push_back(row.address);
            }
        }
        out.push_back(a);
    }
    return 0;
}

uint32_t SimIpStack::getIfEntry(Luid luid, IfEntry& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getIfEntry, luid.value)) {
        return e;
    }
    Interface* i = find(luid);
    if (i == nullptr) {
        return kErrorNotFound;
    }
    out.interfaceLuid = i->luid;
    out.interfaceIndex = i->index;
    out.type = i->type;
    out.operStatus = i->operStatus;
    out.mtu = i->mtu;
    out.alias = i->alias;
    // The simulation has no separate description, so the alias is reported for both.
    out.description = i->alias;
    return 0;
}

uint32_t SimIpStack::luidToGuid(Luid luid, Guid& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::luidToGuid, luid.value)) {
        return e;
    }
    Interface* i = find(luid);
    if (i == nullptr) {
        return kErrorNotFound;
    }
    out = i->guid;
    return 0;
}

uint32_t SimIpStack::setInterfaceDnsServers(const Guid& interfaceGuid,
                                            const std::string& nameServers) {
    std::lock_guard lock(mutex_);
    Interface* target = nullptr;
    // If GUIDs repeat, the last matching interface is used.
    for (auto& i : interfaces_) {
        if (i.guid == interfaceGuid) {
            target = &i;
        }
    }
    // The fault is keyed by the matched interface's luid. With no match, only an every-luid fault
    // applies, and it is checked before kErrorNotFound.
    if (uint32_t e =
            enter(Op::setInterfaceDnsServers,
                  target != nullptr ? std::optional<uint64_t>(target->luid.value) : std::nullopt)) {
        return e;
    }
    if (target == nullptr) {
        return kErrorNotFound;
    }
    std::vector<Ipv4> servers;
    size_t start = 0;
    while (start < nameServers.size()) {
        size_t end = nameServers.find(',', start);
        if (end == std::string::npos) {
            end = nameServers.size();
        }
        Ipv4 server;
        if (!parseIpv4(std::string_view(nameServers).substr(start, end - start), server)) {
            return kErrorInvalidParameter;
        }
        servers.push_back(server);
        start = end + 1;
    }
    // Only accepted texts are recorded, exactly as they were given.
    dnsTexts_.push_back(nameServers);
    target->dnsServers = servers;
    return 0;
}

uint32_t SimIpStack::getInterfaceDnsServers(Luid luid, std::vector<Ipv4>& out) {
    std::lock_guard lock(mutex_);
    if (uint32_t e = enter(Op::getInterfaceDnsServers, luid.value)) {
        return e;
    }
    Interface* i = find(luid);
    if (i == nullptr) {
        return kErrorNotFound;
    }
    out = i->dnsServers;
    return 0;
}

uint32_t SimIpStack::notifyRouteChanges(std::function<void()> handler,
                                        std::unique_ptr<ChangeRegistration>& out) {
    {
        std::lock_guard lock(mutex_);
        if (uint32_t e = enter(Op::notifyRouteChanges)) {
            return e;
        }
    }
    std::lock_guard lock(handlers_->mutex);
    const uint64_t id = handlers_->nextId++;
    handlers_->route[id] = std::move(handler);
    // The returned Registration removes the handler when it is destroyed.
    out = std::make_unique<Registration>(handlers_, id, true);
    return 0;
}

uint32_t SimIpStack::notifyInterfaceChanges(std::function<void()> handler,
                                            std::unique_ptr<ChangeRegistration>& out) {
    {
        std::lock_guard lock(mutex_);
        if (uint32_t e = enter(Op::notifyInterfaceChanges)) {
            return e;
        }
    }
    // Uses the recursive Handlers mutex, so a handler may register another one from inside fire.
    std::lock_guard lock(handlers_->mutex);
    const uint64_t id = handlers_->nextId++;
    handlers_->interface[id] = std::move(handler);
    out = std::make_unique<Registration>(handlers_, id, false);
    return 0;
}

}  // namespace tarvo::platform::sim
