#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/logging/logger.h"
#include "service/netcfg/adapter_network_settings.h"
#include "service/netcfg/change_journal.h"
#include "tarvo/platform/firewall.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/registry.h"

namespace tarvo::tunnel {

// The catch-all name-resolution policy rule, under HKEY_LOCAL_MACHINE.
inline constexpr const char16_t* kNrptPolicyKey =
    u"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr const char* kNrptRuleName = "CorvelTunnelDns";
inline constexpr const char16_t* kNrptRuleKey =
    u"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
    u"CorvelTunnelDns";

inline constexpr uint32_t kInterfaceWaitMs = 15000;
inline constexpr uint32_t kInterfacePollMs = 50;
inline constexpr uint32_t kFallbackMtu = 1280;

// A monotonic clock in microseconds and a sleep, for the interface wait and the route gap;
// tests drive both by hand.
struct NetCfgClock {
    std::function<uint64_t()> nowMicros;
    std::function<void(uint32_t ms)> sleepMs;
};

NetCfgClock steadyNetCfgClock();

// One tunnel adapter's IPv4 configuration: address, interface parameters, routes, DNS servers,
// the NRPT rule, and the bypass host routes over the physical interface. It remembers every
// row it created (or found already present) and removes exactly those in teardown, which the
// destructor runs. What would outlive the adapter (bypass routes, the NRPT rule) is recorded in
// the journal, when given, before it is made, and forgotten once undone. It also holds a full
// tunnel's leak protection, through the firewall port when given. Not thread-safe: its owner
// calls it from one thread at a time.
class NetCfg {
  public:
    NetCfg(Logger logger, platform::IpStack& stack, platform::Registry& registry,
           NetCfgClock clock = steadyNetCfgClock(), ChangeJournal* journal = nullptr,
           platform::Firewall* firewall = nullptr);
    ~NetCfg();
    NetCfg(const NetCfg&) = delete;
    NetCfg& operator=(const NetCfg&) = delete;

    // True when everything required is in place. What a failed apply added stays recorded
    // until reapply or teardown.
    bool apply(platform::Luid luid, const AdapterNetworkSettings& settings);
    // Replaces the addresses and tunnel routes on `luid` (bypass routes, DNS and the NRPT
    // rule stay) and logs the time without routes.
    bool reapply(platform::Luid luid, const AdapterNetworkSettings& settings);
    // Removes every route and address held, clears the DNS servers set and the NRPT rule.
    // Safe to repeat.
    void teardown();
    // The MTU for a tunnel over the best physical default route, or 0 when there is none.
    uint32_t computeAutoMtu(platform::Luid exclude);

    // The catch-all rule sending every name to `servers`; an empty list removes it.
    bool installNrptRule(const std::vector<std::string>& servers);
    void removeNrptRule();

    bool selectPhysicalInterface(platform::Luid exclude, platform::Luid& luid, uint32_t& index);
    // A /32 route to `target` over the physical interface; true when it exists afterwards.
    bool addBypassRoute(const std::string& target, platform::Luid exclude);
    // Moves the target's bypass onto the current physical interface and drops other copies.
    bool refreshBypassRoute(const std::string& target, platform::Luid exclude);
    // Logs a warning for each target that would still be routed into the tunnel, has no route,
    // or leaves over an interface that forwards.
    void checkBypassTargets(const std::vector<std::string>& targets, platform::Luid tunnel);

    // Puts the blocking rule set in place, or replaces the one in place, as one set. False
    // (logged) when it cannot be: the set in place before, if any, then stays as it was.
    bool installLeakProtection(const platform::LeakRules& rules);
    // Takes the set away; teardown does it last, after the routes.
    void removeLeakProtection();
    bool leakProtectionOn() const { return leakProtection_; }

    const std::vector<platform::UnicastAddressRow>& addresses() const { return addresses_; }
    const std::vector<platform::RouteRow>& routes() const { return routes_; }
    bool dnsSet() const { return dnsSet_; }
    bool nrptInstalled() const { return nrptInstalled_; }

  private:
    void log(const std::string& text) const;
    void logError(const std::string& text, uint32_t error) const;
    bool waitForInterface(platform::Luid luid);
    bool addAddress(platform::Luid luid, const AdapterNetworkSettings& settings);
    int removeStaleAddressCopies(platform::Luid luid, const platform::Ipv4& address);
    bool setInterfaceParameters(platform::Luid luid, uint32_t mtu);
    bool addRoute(platform::Luid luid, const std::string& network, uint8_t prefixLength,
                  const std::string& nextHop);
    bool setDnsServers(platform::Luid luid, const std::vector<std::string>& servers);
    void removeApplied(platform::Luid luid);
    bool ownsBypass(const platform::RouteRow& row) const;
    // The system holds a route with the row's identity.
    bool routeInPlace(const platform::RouteRow& row);
    uint32_t bestRouteIgnoringOwnBypass(platform::Luid luid, const platform::Ipv4& destination,
                                        platform::RouteRow& out);

    Logger logger_;
    platform::IpStack& stack_;
    platform::Registry& registry_;
    NetCfgClock clock_;
    ChangeJournal* journal_;
    platform::Firewall* firewall_;

    std::vector<platform::UnicastAddressRow> addresses_;
    std::vector<platform::RouteRow> routes_;
    bool dnsSet_ = false;
    platform::Luid dnsInterfaceLuid_;
    bool nrptInstalled_ = false;
    bool leakProtection_ = false;
};

// True when the prefixes cover at least half of IPv4, each counted as 2^(32 - prefix length)
// (overlaps count twice): a full tunnel.
bool coversHalfOfIpv4(const std::vector<RoutePrefix>& routes);

// Deletes a rule left behind by an earlier run; the runtime calls it at start-up and at
// uninstall, before any NetCfg exists.
void removeStaleNrptRule(platform::Registry& registry, const Logger& logger);

}  // namespace tarvo::tunnel
