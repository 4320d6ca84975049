/*
 * Runs one WireGuard tunnel. start creates the adapter, clearing a legacy service that holds its
 * name, then installs bypass routes and hands the driver its configuration. It then brings the
 * adapter up and applies addresses, routes and leak protection through a NetCfg, tearing
 * everything down on any failure. The two in-place updates change a running tunnel without
 * recreating the adapter, and stop brings it down. Each entry point that touches the adapter locks
 * mutex_, and helpers such as stopLocked and teardownAdapter run under the caller's lock. Byte
 * counters are banked before each peer replacement or stop, so rxBytes and txBytes report the
 * banked sum plus the driver's live totals.
 */
#include "service/wireguard/wireguard_engine.h"

#include <algorithm>
#include <utility>

#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

namespace {

// Upper bound on waiting for a stopped legacy service to release the adapter name, checked every
// kPollMs.
constexpr uint32_t kNameWaitMs = 5000;
constexpr uint32_t kPollMs = 250;
// How long stopLegacyService polls for the service to reach the stopped state after asking it to
// stop.
constexpr uint32_t kServiceStopWaitMs = 10000;
// 2^31 addresses, half of the IPv4 space; postApplyChecks warns at or above it.
constexpr uint64_t kHalfOfIpv4 = 2147483648ULL;

std::string dotted(const Ipv4Address& address) {
    return platform::formatIpv4(platform::Ipv4{address});
}

}  // namespace

WireGuardEngine::WireGuardEngine(Logger logger, WireGuardEnginePorts ports)
    : logger_(std::move(logger)), api_(logger_, ports.libraries), ports_(std::move(ports)) {}

// stop() banks counters and tears down under the lock; netCfg_ is also released when stop returns
// early because no adapter exists.
WireGuardEngine::~WireGuardEngine() {
    stop();
    netCfg_.reset();
}

void WireGuardEngine::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

// Turns the configuration into text-form settings. Each allowed IP becomes a route, and routes are
// marked for installation only when tableOff is false.
AdapterNetworkSettings WireGuardEngine::buildNetworkSettings(const WireGuardConfig& config) {
    AdapterNetworkSettings settings;
    settings.address = dotted(config.clientAddress.address);
    settings.prefixLength = config.clientAddress.prefixLength;
    settings.serviceAddress = dotted(config.serviceVirtualIp);
    for (const Ipv4Prefix& prefix : config.allowedIps) {
        settings.routes.push_back({dotted(prefix.address), prefix.prefixLength});
    }
    settings.installRoutes = !config.tableOff;
    for (const Ipv4Address& server : config.dnsServers) {
        settings.dnsServers.push_back(dotted(server));
    }
    settings.mtu = config.mtu;
    return settings;
}

bool WireGuardEngine::isCapturedByAllowedIps(const WireGuardConfig& config,
                                             const Ipv4Address& address) {
    const uint32_t host = ipv4HostOrder(address);
    for (const Ipv4Prefix& prefix : config.allowedIps) {
        // A /0 captures everything and is answered before the mask, because shifting a 32-bit
        // value by 32 is undefined; lengths above 32 are skipped.
        if (prefix.prefixLength == 0) {
            return true;
        }
        if (prefix.prefixLength <= 32) {
            const uint32_t mask = ~uint32_t{0} << (32 - prefix.prefixLength);
            if ((host & mask) == (ipv4HostOrder(prefix.address) & mask)) {
                return true;
            }
        }
    }
    return false;
}

// The tunnel endpoint is always an allowed UDP destination, with its port in host order. The
// bypass IP and each manager IP are added once, skipping zero addresses and any equal to the
// endpoint, which is already listed.
platform::LeakRules WireGuardEngine::buildLeakRules(const WireGuardConfig& config,
                                                    platform::Luid luid) {
    platform::LeakRules rules;
    rules.tunnel = luid;
    platform::FirewallEndpoint endpoint;
    endpoint.address = platform::IpAddress::fromIpv4(platform::Ipv4{config.endpoint.address});
    endpoint.protocol = platform::IpProtocol::udp;
    endpoint.port = portHostOrder(config.endpoint);
    rules.endpoints.push_back(endpoint);
    const auto target = [&](const Ipv4Address& address) {
        const auto a = platform::IpAddress::fromIpv4(platform::Ipv4{address});
        if (!ipv4IsZero(address) && !(a == endpoint.address) &&
            std::find(rules.bypassTargets.begin(), rules.bypassTargets.end(), a) ==
                rules.bypassTargets.end()) {
            rules.bypassTargets.push_back(a);
        }
    };
    target(config.endpointBypassIp);
    for (const Ipv4Address& manager : config.managerIps) {
        target(manager);
    }
    for (const Ipv4Address& server : config.dnsServers) {
        rules.dnsServers.push_back(platform::IpAddress::fromIpv4(platform::Ipv4{server}));
    }
    return rules;
}

// Without a NetCfg there is nothing to sync, and the call succeeds. Leak protection is installed
// only when routes are installed and coversHalfOfIpv4 judges them to cover half of IPv4; otherwise
// it is removed. leakProtectionOn_ follows what NetCfg reports, even after a failed install.
bool WireGuardEngine::syncLeakProtection(const WireGuardConfig& config) {
    if (!netCfg_) {
        return true;
    }
    bool ok = true;
    if (!config.tableOff && coversHalfOfIpv4(buildNetworkSettings(config).routes)) {
        ok = netCfg_->installLeakProtection(buildLeakRules(config, luid()));
    } else {
        netCfg_->removeLeakProtection();
    }
    leakProtectionOn_ = netCfg_->leakProtectionOn();
    return ok;
}

// Collects the bypass IP and the manager IPs that the allowed IPs would route into the tunnel,
// bypass IP first. An unchanged list does nothing. Otherwise each target gets a bypass route, and
// the first failure returns false without recording the list, so the next call tries again.
// Without a NetCfg, any non-empty new list fails.
bool WireGuardEngine::refreshCapturedBypasses(const WireGuardConfig& config) {
    std::vector<std::string> list;
    if (isCapturedByAllowedIps(config, config.endpointBypassIp)) {
        list.push_back(dotted(config.endpointBypassIp));
    }
    for (const Ipv4Address& manager : config.managerIps) {
        if (isCapturedByAllowedIps(config, manager)) {
            list.push_back(dotted(manager));
        }
    }
    if (list == capturedBypasses_) {
        return true;
    }
    for (const std::string& target : list) {
        if (target.empty()) {
            continue;
        }
        if (!netCfg_ || !netCfg_->refreshBypassRoute(target, luid())) {
            log("wgengine: bypass refresh failed for " + target);
            return false;
        }
    }
    capturedBypasses_ = std::move(list);
    if (!capturedBypasses_.empty()) {
        log("wgengine: installed " + std::to_string(capturedBypasses_.size()) +
            " bypass route(s) because AllowedIPs would capture them");
    }
    return true;
}

void WireGuardEngine::postApplyChecks(const WireGuardConfig& config) {
    uint64_t covered = 0;
    for (const Ipv4Prefix& prefix : config.allowedIps) {
        if (prefix.prefixLength <= 32) {
            covered += uint64_t{1} << (32 - prefix.prefixLength);
        }
    }
    if (covered >= kHalfOfIpv4) {
        log("wgengine: warning: AllowedIPs covers " + std::to_string(covered) +
            " addresses (>= half of IPv4) \xE2\x80\x94 this is full-proxy mode. Two documented "
            "assumptions break here: the legacy path would have installed blocking firewall "
            "rules (CONF-WIN-09), and IPv4-only tunneling now leaks every dual-stacked "
            "destination over physical IPv6");
    }
    // Here every target is passed, captured or not, including a zero bypass address.
    if (netCfg_) {
        std::vector<std::string> targets{dotted(config.endpointBypassIp)};
        for (const Ipv4Address& manager : config.managerIps) {
            targets.push_back(dotted(manager));
        }
        netCfg_->checkBypassTargets(targets, luid());
    }
}

// Stops the service that bears the adapter's name and waits for it, converting the name from
// UTF-16 for the service manager. A service that is already stopped counts as success. Otherwise
// it sends stop and sleeps kPollMs before each state check, giving up after kServiceStopWaitMs on
// the injected clock. Failing to connect, open or query returns false.
bool WireGuardEngine::stopLegacyService(const std::u16string& serviceName) {
    uint32_t error = 0;
    auto manager = ports_.services.connect(error);
    if (!manager) {
        log("wgengine: OpenSCManager failed err=" + std::to_string(error));
        return false;
    }
    auto service = manager->open(platform::utf16ToUtf8(serviceName), error);
    if (!service) {
        return false;
    }
    uint32_t state = 0;
    if (!service->queryState(state)) {
        return false;
    }
    if (state == platform::kServiceStopped) {
        return true;
    }
    service->sendStop();
    const uint64_t begin = ports_.clock.nowMicros();
    for (;;) {
        ports_.clock.sleepMs(kPollMs);
        if (!service->queryState(state)) {
            return false;
        }
        if (state == platform::kServiceStopped) {
            return true;
        }
        if (ports_.clock.nowMicros() - begin >= uint64_t{kServiceStopWaitMs} * 1000) {
            return false;
        }
    }
}

// A failed reading adds nothing to the banked totals.
void WireGuardEngine::bankCounters() {
    uint64_t rx = 0;
    uint64_t tx = 0;
    if (api_.readStatistics(adapter_, rx, tx)) {
        bankedRxBytes_ += rx;
        bankedTxBytes_ += tx;
    }
}

// A zero margin in the configured limits means deriving one from the keepalive. The watch restarts
// from now, in milliseconds, with no handshake seen yet.
void WireGuardEngine::watchHandshakes(const WireGuardConfig& config) {
    HandshakeLimits limits = ports_.handshakeLimits;
    if (limits.marginMs == 0) {
        limits.marginMs = handshakeMarginMs(config.persistentKeepalive);
    }
    handshakeWatch_.reset(ports_.clock.nowMicros() / 1000, limits);
    handshakeSeen_ = false;
}

// Network settings are torn down before the adapter handle is closed. All per-adapter state is
// then cleared, so hasAdapter, adapterLuid and the bypass list report no tunnel.
void WireGuardEngine::teardownAdapter() {
    if (netCfg_) {
        netCfg_->teardown();
        netCfg_.reset();
    }
    leakProtectionOn_ = false;
    capturedBypasses_.clear();
    if (adapter_ != nullptr) {
        api_.exports().closeAdapter(adapter_);
        adapter_ = nullptr;
    }
    adapterLuid_ = 0;
}

bool WireGuardEngine::start(const WireGuardConfig& config, const std::u16string& adapterName,
                            std::string& error) {
    std::lock_guard lock(mutex_);
    // Only one adapter at a time; a second start needs a stop first.
    if (adapter_ != nullptr) {
        error = "adapter already exists";
        return false;
    }
    if (!api_.load()) {
        error = "wireguardApiMissing";
        return false;
    }
    const WireGuardApi::Exports& wg = api_.exports();
    adapter_ = wg.createAdapter(adapterName.c_str(), kWireGuardTunnelType, &kWireGuardAdapterGuid);
    if (adapter_ == nullptr) {
        // Read before the probing that follows, so the reported error is the one from this create
        // call.
        const uint32_t firstError = api_.lastError();
        if (api_.adapterNameTaken(adapterName)) {
            log("wgengine: adapter name is taken, stopping the legacy service");
            stopLegacyService(adapterName);
            const uint64_t begin = ports_.clock.nowMicros();
            // Polls by opening the name every kPollMs, and a failed open means the name is free.
            // After kNameWaitMs the loop gives up, and the create is tried once more either way.
            while (ports_.clock.nowMicros() - begin < uint64_t{kNameWaitMs} * 1000) {
                wgnt::AdapterHandle held = wg.openAdapter(adapterName.c_str());
                if (held == nullptr) {
                    break;
                }
                wg.closeAdapter(held);
                ports_.clock.sleepMs(kPollMs);
            }
            adapter_ =
                wg.createAdapter(adapterName.c_str(), kWireGuardTunnelType, &kWireGuardAdapterGuid);
            log(adapter_ != nullptr ? "wgengine: adapter created after clearing the conflict"
                                    : "wgengine: adapter name still taken after stopping service");
        }
        if (adapter_ == nullptr) {
            error = "CreateAdapter failed, err=" + std::to_string(firstError);
            return false;
        }
    }
    wg.getAdapterLuid(adapter_, &adapterLuid_);
    if (wg.setAdapterLogging != nullptr &&
        wg.setAdapterLogging(adapter_, wgnt::kAdapterLogOn) == 0) {
        log("wgengine: SetAdapterLogging failed err=" + std::to_string(api_.lastError()));
    }
    // The high 16 bits are logged as the major part and the low 16 as the minor part: 0x0001000A
    // shows as 1.10.
    const uint32_t version = wg.getRunningDriverVersion();
    log("wgengine: adapter created, driver " + std::to_string(version >> 16) + "." +
        std::to_string(version & 0xFFFF));

    // Each start gets a fresh NetCfg. capturedBypasses_ is cleared so the first refresh installs
    // every captured target.
    netCfg_.reset();
    netCfg_ = std::make_unique<NetCfg>(logger_, ports_.stack, ports_.registry, ports_.clock,
                                       ports_.journal, ports_.firewall);
    capturedBypasses_.clear();

    // From here each failure calls teardownAdapter, so a failed start leaves neither the adapter
    // nor its network settings behind.
    if (!refreshCapturedBypasses(config)) {
        error = "bypassApplyFailed";
        teardownAdapter();
        return false;
    }
    if (!api_.applyDriverConfig(adapter_, config, error)) {
        teardownAdapter();
        return false;
    }
    if (wg.setAdapterState(adapter_, wgnt::kAdapterStateUp) == 0) {
        error = "SetAdapterState(UP) failed, err=" + std::to_string(api_.lastError());
        teardownAdapter();
        return false;
    }
    if (!netCfg_->apply(luid(), buildNetworkSettings(config))) {
        error = "networkApplyFailed";
        teardownAdapter();
        return false;
    }
    if (!syncLeakProtection(config)) {
        error = "leakProtectionFailed";
        teardownAdapter();
        return false;
    }
    // The state defaults to UP, so a failed query skips reinitialization; only a successful query
    // reporting DOWN triggers a second apply and UP.
    int32_t state = wgnt::kAdapterStateUp;
    if (wg.getAdapterState(adapter_, &state) != 0 && state == wgnt::kAdapterStateDown) {
        log("wgengine: adapter fell back to DOWN, reinitializing");
        if (!api_.applyDriverConfig(adapter_, config, error) ||
            wg.setAdapterState(adapter_, wgnt::kAdapterStateUp) == 0) {
            // A failed apply already wrote its own text; the generic text covers a failed UP,
            // provided the caller passed an empty error string.
            if (error.empty()) {
                error = "reinitializeAfterDownFailed";
            }
            teardownAdapter();
            return false;
        }
    }
    postApplyChecks(config);
    // mtu 0 selects automatic MTU, which refreshAutoMtu maintains; the banked counters restart at
    // zero for the new tunnel.
    autoMtu_ = config.mtu == 0;
    bankedRxBytes_ = 0;
    bankedTxBytes_ = 0;
    watchHandshakes(config);
    log("wgengine: started, ifLuid=" + std::to_string(adapterLuid_));
    return true;
}

// Counters are banked while the adapter can still be read, and the adapter is set DOWN before
// teardown closes it.
void WireGuardEngine::stopLocked() {
    if (adapter_ == nullptr) {
        return;
    }
    bankCounters();
    api_.exports().setAdapterState(adapter_, wgnt::kAdapterStateDown);
    teardownAdapter();
    log("wgengine: stopped");
}

void WireGuardEngine::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

// Requires a running adapter. A failure partway leaves the adapter up with the steps done so far,
// and nothing is rolled back.
bool WireGuardEngine::updateDriverInPlace(const WireGuardConfig& config, std::string& error) {
    std::lock_guard lock(mutex_);
    if (adapter_ == nullptr) {
        error = "hotUpdatePreconditionFailed";
        return false;
    }
    // The peer is replaced, which restarts its counters.
    bankCounters();
    if (!refreshCapturedBypasses(config)) {
        error = "bypassApplyFailed";
        return false;
    }
    if (!api_.applyDriverConfig(adapter_, config, error)) {
        return false;
    }
    // A replaced peer starts without a handshake.
    watchHandshakes(config);
    // The endpoint may have moved.
    if (!syncLeakProtection(config)) {
        error = "leakProtectionFailed";
        return false;
    }
    log("wgengine: driver config updated in place");
    return true;
}

// Network settings are reapplied before the driver config. The LUID is read again afterwards, and
// a changed LUID fails the update, since NetCfg and the leak rules were given the stored one.
bool WireGuardEngine::updateNetworkInPlace(const WireGuardConfig& config, std::string& error) {
    std::lock_guard lock(mutex_);
    if (adapter_ == nullptr || !netCfg_) {
        error = "hotUpdatePreconditionFailed";
        return false;
    }
    bankCounters();
    if (!refreshCapturedBypasses(config)) {
        error = "bypassApplyFailed";
        return false;
    }
    if (!netCfg_->reapply(luid(), buildNetworkSettings(config))) {
        error = "networkUpdateFailed";
        return false;
    }
    if (!api_.applyDriverConfig(adapter_, config, error)) {
        return false;
    }
    uint64_t current = 0;
    api_.exports().getAdapterLuid(adapter_, &current);
    if (current != adapterLuid_) {
        error = "adapter luid changed during update";
        return false;
    }
    if (!syncLeakProtection(config)) {
        error = "leakProtectionFailed";
        return false;
    }
    autoMtu_ = config.mtu == 0;
    watchHandshakes(config);
    postApplyChecks(config);
    log("wgengine: network config rebuilt in place");
    return true;
}

bool WireGuardEngine::hasAdapter() {
    std::lock_guard lock(mutex_);
    return adapter_ != nullptr;
}

bool WireGuardEngine::isAdapterUp() {
    std::lock_guard lock(mutex_);
    if (adapter_ == nullptr) {
        return false;
    }
    int32_t state = wgnt::kAdapterStateDown;
    return api_.exports().getAdapterState(adapter_, &state) != 0 && state == wgnt::kAdapterStateUp;
}

// Each call reads the driver's whole configuration; a failed reading returns only the banked part.
uint64_t WireGuardEngine::rxBytes() {
    std::lock_guard lock(mutex_);
    uint64_t rx = 0;
    uint64_t tx = 0;
    const bool read = adapter_ != nullptr && api_.readStatistics(adapter_, rx, tx);
    return bankedRxBytes_.load() + (read ? rx : 0);
}

// Takes its own reading, so values from rxBytes and txBytes may come from different moments.
uint64_t WireGuardEngine::txBytes() {
    std::lock_guard lock(mutex_);
    uint64_t rx = 0;
    uint64_t tx = 0;
    const bool read = adapter_ != nullptr && api_.readStatistics(adapter_, rx, tx);
    return bankedTxBytes_.load() + (read ? tx : 0);
}

// Returns true only when the MTU actually changed. Auto MTU off, no adapter, a zero computed
// value, a failed interface read or an already-equal MTU all return false.
bool WireGuardEngine::refreshAutoMtu() {
    std::lock_guard lock(mutex_);
    if (!autoMtu_ || adapter_ == nullptr || !netCfg_) {
        return false;
    }
    const uint32_t mtu = netCfg_->computeAutoMtu(luid());
    if (mtu == 0) {
        return false;
    }
    platform::IpInterfaceEntry entry;
    if (ports_.stack.getIpInterface(platform::AddressFamily::ipv4, luid(), entry) != 0 ||
        entry.nlMtu == mtu) {
        return false;
    }
    entry.nlMtu = mtu;
    if (ports_.stack.setIpInterface(entry) != 0) {
        log("wgengine: auto mtu update failed");
        return false;
    }
    log("wgengine: auto mtu updated to " + std::to_string(mtu));
    return true;
}

// Every recorded target is tried even after one fails, and the result tells whether all succeeded.
bool WireGuardEngine::refreshBypassRoutes() {
    std::lock_guard lock(mutex_);
    if (adapter_ == nullptr || !netCfg_) {
        return false;
    }
    bool all = true;
    for (const std::string& target : capturedBypasses_) {
        if (!target.empty() && !netCfg_->refreshBypassRoute(target, luid())) {
            log("wgengine: bypass refresh failed for " + target);
            all = false;
        }
    }
    return all;
}

// With no adapter the default check is returned. A failed state query or a state other than UP
// reports adapter_down.
WireGuardDataPlaneCheck WireGuardEngine::checkDataPlane() {
    std::lock_guard lock(mutex_);
    WireGuardDataPlaneCheck check;
    if (adapter_ == nullptr) {
        return check;
    }
    int32_t state = wgnt::kAdapterStateDown;
    if (api_.exports().getAdapterState(adapter_, &state) == 0 || state != wgnt::kAdapterStateUp) {
        log("wgengine: adapter is down, the data plane is gone");
        check.failure = "adapter_down";
        return check;
    }
    // A reading that fails (a busy driver) decides nothing; the next one will.
    WireGuardPeerTotals totals;
    if (api_.readPeerTotals(adapter_, totals)) {
        const uint64_t nowMs = ports_.clock.nowMicros() / 1000;
        // Once set, handshakeSeen_ stays true until watchHandshakes resets it for a new or
        // replaced peer.
        if (totals.lastHandshake != 0) {
            handshakeSeen_ = true;
        }
        // Only a successful reading reaches the watch, and a true result marks this check as a
        // handshake timeout.
        if (handshakeWatch_.observe(nowMs, totals.lastHandshake, totals.txBytes)) {
            log("wgengine: no handshake within the key lifetime while sending, the server is "
                "not answering");
            check.failure = "handshake_timeout";
        }
    }
    check.handshakeSeen = handshakeSeen_;
    return check;
}

// out is written only when an adapter exists.
bool WireGuardEngine::adapterLuid(platform::Luid& out) {
    std::lock_guard lock(mutex_);
    if (adapter_ == nullptr) {
        return false;
    }
    out = luid();
    return true;
}

}  // namespace tarvo::tunnel
