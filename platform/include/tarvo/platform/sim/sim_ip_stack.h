#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform::sim {

// An in-memory IP stack for unit tests: interfaces, addresses and routes with the Windows
// create/delete semantics, best route by longest prefix then route + interface metric,
// change notifications delivered on the calling thread, and per-operation fault injection.
class SimIpStack final : public IpStack {
  public:
    enum class Op {
        getIpInterfaceV4,
        getIpInterfaceV6,
        setIpInterfaceV4,
        setIpInterfaceV6,
        createUnicastAddress,
        deleteUnicastAddress,
        getUnicastAddressTable,
        createRoute,
        deleteRoute,
        getRouteTable,
        getBestRoute,
        getAdapters,
        getIfEntry,
        luidToGuid,
        setInterfaceDnsServers,
        getInterfaceDnsServers,
        notifyRouteChanges,
        notifyInterfaceChanges,
    };

    struct Interface {
        Luid luid;
        uint32_t index = 0;
        uint32_t type = kIfTypeEthernet;
        uint32_t operStatus = kIfOperStatusUp;
        uint32_t mtu = 1500;
        std::string alias;
        Guid guid;
        // The IP-level entries; empty when the family is not bound to the interface.
        std::optional<IpInterfaceEntry> ipv4;
        std::optional<IpInterfaceEntry> ipv6;
        std::vector<Ipv4> dnsServers;
    };

    SimIpStack();
    ~SimIpStack() override;

    // Set-up and inspection. Interfaces keep the order they were added in; luid and index are
    // the test's choice. The new interface has both families bound, interface metric 0.
    Interface& addInterface(uint64_t luid, uint32_t index, uint32_t type = kIfTypeEthernet,
                            uint32_t operStatus = kIfOperStatusUp, uint32_t mtu = 1500);
    void removeInterface(uint64_t luid);
    // Changes an interface under the lock and raises an interface change.
    void updateInterface(uint64_t luid, const std::function<void(Interface&)>& change);
    Interface interface(uint64_t luid);
    void addAddress(uint64_t luid, const std::string& address, uint8_t prefixLength = 24);
    void addRoute(uint64_t luid, const std::string& destination, uint8_t prefixLength,
                  const std::string& nextHop = "0.0.0.0", uint32_t metric = 0);
    void removeRoutes(uint64_t luid);
    std::vector<RouteRow> routes();
    std::vector<UnicastAddressRow> addresses();

    // Faults: the operation fails with `error` (0 clears); with `luid` only for that interface.
    void fail(Op op, uint32_t error, std::optional<uint64_t> luid = std::nullopt);
    int calls(Op op);
    // Every text given to setInterfaceDnsServers, in order.
    std::vector<std::string> dnsTexts();

    void fireRouteChange();
    void fireInterfaceChange();

    uint32_t getIpInterface(AddressFamily family, Luid luid, IpInterfaceEntry& out) override;
    uint32_t setIpInterface(const IpInterfaceEntry& entry) override;
    uint32_t createUnicastAddress(UnicastAddressRow& row) override;
    uint32_t deleteUnicastAddress(const UnicastAddressRow& row) override;
    uint32_t getUnicastAddressTable(std::vector<UnicastAddressRow>& out) override;
    uint32_t createRoute(RouteRow& row) override;
    uint32_t deleteRoute(const RouteRow& row) override;
    uint32_t getRouteTable(std::vector<RouteRow>& out) override;
    uint32_t getBestRoute(Luid luid, const Ipv4& destination, RouteRow& out) override;
    uint32_t getAdapters(std::vector<AdapterInfo>& out) override;
    uint32_t getIfEntry(Luid luid, IfEntry& out) override;
    uint32_t luidToGuid(Luid luid, Guid& out) override;
    uint32_t setInterfaceDnsServers(const Guid& interfaceGuid,
                                    const std::string& nameServers) override;
    uint32_t getInterfaceDnsServers(Luid luid, std::vector<Ipv4>& out) override;
    uint32_t notifyRouteChanges(std::function<void()> handler,
                                std::unique_ptr<ChangeRegistration>& out) override;
    uint32_t notifyInterfaceChanges(std::function<void()> handler,
                                    std::unique_ptr<ChangeRegistration>& out) override;

  private:
    class Registration;
    struct Handlers;

    // Under mutex_: the injected error for the call, counting it.
    uint32_t enter(Op op, std::optional<uint64_t> luid = std::nullopt);
    Interface* find(Luid luid);
    static void fire(const std::shared_ptr<Handlers>& handlers, bool route);

    std::mutex mutex_;
    std::vector<Interface> interfaces_;
    std::vector<UnicastAddressRow> addresses_;
    std::vector<RouteRow> routes_;
    std::map<Op, std::map<std::optional<uint64_t>, uint32_t>> faults_;
    std::map<Op, int> calls_;
    std::vector<std::string> dnsTexts_;
    std::shared_ptr<Handlers> handlers_;
};

}  // namespace tarvo::platform::sim
