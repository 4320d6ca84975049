/*
 * Runs an SSH-carried tunnel. Packets from a Wintun adapter are queued to an SSH session client,
 * and packets from the session are written back to the adapter. NetCfg handles addresses, routes,
 * bypass routes and leak protection. start builds these in order and tears down on any failure:
 * pin the endpoint, open the adapter, read its LUID, add bypasses, apply settings, sync leak
 * protection, start the client. restartSession replaces only the client, and reapplyNetwork keeps
 * both and redoes routing. Counters of ended sessions are banked, and stopping_ silences reports
 * from a session ended on purpose.
 */
#include "service/ssh/ssh_engine.h"

#include <algorithm>
#include <utility>

#include "service/ssh/ssh_tun_client.h"

namespace tarvo::tunnel {

namespace {

constexpr const char16_t* kTunnelType = u"Corvel";
constexpr const char16_t* kWintunLibrary = u"wintun.dll";

}  // namespace

SshEngine::SshEngine(Logger logger, SshEnginePorts ports)
    : logger_(std::move(logger)),
      libraries_(ports.libraries),
      ipStack_(ports.ipStack),
      registry_(ports.registry),
      netCfgClock_(std::move(ports.netCfgClock)),
      journal_(ports.journal),
      firewall_(ports.firewall),
      client_(ports.client ? std::move(ports.client)
                           : std::make_unique<SshTunClient>(platform::nativeSockets(), logger_)) {}

// shutdown also discards the key pair. client_ is then released explicitly, before the other
// members are destroyed.
SshEngine::~SshEngine() {
    shutdown();
    client_.reset();
}

void SshEngine::setCallbacks(FailureCallback onFailure, ConnectedCallback onConnected) {
    onFailure_ = std::move(onFailure);
    onConnected_ = std::move(onConnected);
}

void SshEngine::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool SshEngine::isCapturedByRoutes(const std::string& text) const {
    platform::Ipv4 address;
    if (!platform::parseIpv4(text, address)) {
        return false;
    }
    return std::any_of(tunnelRoutes_.begin(), tunnelRoutes_.end(), [&](const RoutePrefix& r) {
        if (r.prefixLength == 0) {
            return true;
        }
        platform::Ipv4 network;
        return r.prefixLength <= 32 && platform::parseIpv4(r.network, network) &&
               platform::ipv4InPrefix(address, network, r.prefixLength);
    });
}

bool SshEngine::pinEndpoint(const SshSessionConfig& config, const std::vector<RoutePrefix>& routes,
                            std::string& error) {
    platform::IpAddress literal;
    // A literal address, or routes for which coversHalfOfIpv4 is false, need no lookup. The pin is
    // cleared, so endpointAddress falls back to the host text.
    if (platform::parseIpAddress(config.host, literal) || !coversHalfOfIpv4(routes)) {
        pinnedHost_.clear();
        pinnedAddress_.clear();
        return true;
    }
    // A host that is already pinned keeps its address without a new lookup.
    if (!pinnedAddress_.empty() && pinnedHost_ == config.host) {
        return true;
    }
    std::vector<platform::SocketAddress> addresses;
    // The lookup is passed stopping_, and the first address returned becomes the pin.
    if (!client_->resolveEndpoint(config.host, config.port, stopping_, addresses, error)) {
        return false;
    }
    if (addresses.empty()) {
        error = "getaddrinfo returned no address";
        return false;
    }
    // The first, as the session itself would try first.
    const platform::IpAddress pinned{addresses.front().family, addresses.front().address};
    pinnedHost_ = config.host;
    pinnedAddress_ = platform::formatIpAddress(pinned);
    log("ssh engine: endpoint=" + config.host + " resolved to " + pinnedAddress_ +
        ", kept while the tunnel lasts");
    return true;
}

const std::string& SshEngine::endpointAddress(const SshSessionConfig& config) const {
    // The pin applies only while the host still matches, so a changed host uses its own text until
    // it is pinned.
    return !pinnedAddress_.empty() && pinnedHost_ == config.host ? pinnedAddress_ : config.host;
}

std::string SshEngine::endpointLabel(const SshSessionConfig& config) const {
    const std::string& address = endpointAddress(config);
    return address == config.host ? config.host : config.host + " (" + address + ")";
}

// Does nothing without NetCfg. The endpoint bypass is added only when the endpoint is captured and
// not already bypassed, and its failure is the only one that returns false. A manager bypass that
// fails is just logged and left out of managerBypasses_, so the next call tries it again.
bool SshEngine::installBypasses(const SshSessionConfig& config, platform::Luid luid) {
    if (!netCfg_) {
        return true;
    }
    const std::string& endpoint = endpointAddress(config);
    if (endpoint != endpointBypass_ && isCapturedByRoutes(endpoint)) {
        if (!netCfg_->addBypassRoute(endpoint, luid)) {
            log("ssh engine: endpoint bypass install failed endpoint=" + endpointLabel(config));
            return false;
        }
        endpointBypass_ = endpoint;
        log("ssh engine: endpoint=" + endpointLabel(config) +
            " captured by tunnel routes, bypass installed");
    }
    for (const auto& address : managerIps_) {
        if (!isCapturedByRoutes(address) ||
            std::find(managerBypasses_.begin(), managerBypasses_.end(), address) !=
                managerBypasses_.end()) {
            continue;
        }
        if (netCfg_->addBypassRoute(address, luid)) {
            managerBypasses_.push_back(address);
            log("ssh engine: manager " + address + " captured by tunnel routes, bypass installed");
        } else {
            log("ssh engine: manager bypass install failed ip=" + address);
        }
    }
    return true;
}

bool SshEngine::syncLeakProtection(const SshSessionConfig& config, platform::Luid luid) {
    if (!netCfg_) {
        return true;
    }
    bool ok = true;
    // With routes that do not cover half of IPv4, any leak protection is removed. Otherwise rules
    // are built for the tunnel LUID, the TCP endpoint, the bypassed managers and the DNS servers.
    if (!coversHalfOfIpv4(tunnelRoutes_)) {
        netCfg_->removeLeakProtection();
    } else {
        platform::LeakRules rules;
        rules.tunnel = luid;
        platform::FirewallEndpoint endpoint;
        endpoint.protocol = platform::IpProtocol::tcp;
        endpoint.port = config.port;
        if (!platform::parseIpAddress(endpointAddress(config), endpoint.address)) {
            // A name is pinned before the rules are synced; without its address no endpoint
            // could be let through.
            log("ssh engine: leak protection without an endpoint address endpoint=" +
                endpointLabel(config));
            return false;
        }
        rules.endpoints.push_back(endpoint);
        for (const auto& text : managerIps_) {
            platform::IpAddress target;
            // A manager address equal to the endpoint is skipped, since the endpoint rule already
            // lets it through.
            if (platform::parseIpAddress(text, target) && !(target == endpoint.address)) {
                rules.bypassTargets.push_back(target);
            }
        }
        // DNS entries that do not parse are dropped without notice.
        for (const auto& text : dnsServers_) {
            platform::IpAddress server;
            if (platform::parseIpAddress(text, server)) {
                rules.dnsServers.push_back(server);
            }
        }
        ok = netCfg_->installLeakProtection(rules);
    }
    // The flag is read back from NetCfg on every path that reaches here, including a failed
    // install.
    leakProtectionOn_ = netCfg_->leakProtectionOn();
    return ok;
}

bool SshEngine::start(const SshSessionConfig& config, const AdapterNetworkSettings& settings,
                      const std::u16string& adapterName, uint64_t sessionId) {
    // A second start while the adapter has a session is refused, and startError_ is left as it
    // was.
    if (wintun_ && wintun_->hasSession()) {
        log("ssh engine: already started");
        return false;
    }
    stopping_ = false;
    startError_.clear();

    // Before anything of the tunnel exists, so a name that does not resolve leaves nothing. A
    // start looks it up afresh: no rules of ours are in place.
    pinnedHost_.clear();
    pinnedAddress_.clear();
    std::string lookupError;
    if (!pinEndpoint(config, settings.routes, lookupError)) {
        log("ssh engine: endpoint=" + config.host + " not resolved (" + lookupError +
            "), abort start");
        // startError_ is set only here and for leak protection. Other start failures leave it
        // empty.
        startError_ = tcpConnectionFailure(lookupError);
        return false;
    }

    // Drops any adapter left over without a session before a new one is created.
    wintun_.reset();
    wintun_ = std::make_unique<WintunAdapter>(logger_, libraries_);
    if (!wintun_->load(kWintunLibrary)) {
        wintun_.reset();
        return false;
    }
    // The receive thread only reads client_, which lives as long as the engine.
    SshSessionClient* client = client_.get();
    // Each packet the adapter receives is queued to the client.
    if (!wintun_->open(adapterName, kTunnelType, [client](const uint8_t* packet, size_t size) {
            client->enqueuePacket(packet, size);
        })) {
        wintun_.reset();
        return false;
    }
    uint64_t luidValue = 0;
    if (!wintun_->luid(luidValue)) {
        log("ssh engine: adapter luid unavailable");
        // The adapter is closed directly, because no NetCfg exists yet for tearDown to undo.
        wintun_->close();
        wintun_.reset();
        return false;
    }
    const platform::Luid luid{luidValue};

    netCfg_.reset();
    netCfg_ =
        std::make_unique<NetCfg>(logger_, ipStack_, registry_, netCfgClock_, journal_, firewall_);

    // Empty and repeated manager addresses are dropped and first-seen order is kept. Example:
    // {"a", "", "a", "b"} gives {"a", "b"}.
    managerIps_.clear();
    for (const auto& address : config.managerIps) {
        if (!address.empty() &&
            std::find(managerIps_.begin(), managerIps_.end(), address) == managerIps_.end()) {
            managerIps_.push_back(address);
        }
    }
    // Bypass records are cleared, so every captured address gets a bypass on the new adapter.
    endpointBypass_.clear();
    managerBypasses_.clear();
    tunnelRoutes_ = settings.routes;
    dnsServers_ = settings.dnsServers;

    // Bypasses go in before netCfg_->apply puts the tunnel routes in place.
    if (!installBypasses(config, luid)) {
        log("ssh engine: endpoint bypass unavailable, abort start");
        tearDown();
        return false;
    }
    if (!netCfg_->apply(luid, settings)) {
        log("ssh engine: network config failed");
        tearDown();
        return false;
    }
    if (!syncLeakProtection(config, luid)) {
        log("ssh engine: leak protection failed, abort start");
        startError_ = "leakProtectionFailed";
        tearDown();
        return false;
    }
    std::vector<std::string> targets;
    // The installed endpoint bypass comes first, or the endpoint address when none was needed,
    // then the managers. The check's result is not used.
    targets.push_back(endpointBypass_.empty() ? endpointAddress(config) : endpointBypass_);
    targets.insert(targets.end(), managerIps_.begin(), managerIps_.end());
    netCfg_->checkBypassTargets(targets, luid);

    if (startClient(config, sessionId)) {
        return true;
    }
    tearDown();
    return false;
}

// Undoes a failed start: NetCfg first, then the adapter. Unlike stop, it neither stops the client
// nor clears the manager, route and bypass lists.
void SshEngine::tearDown() {
    if (netCfg_) {
        netCfg_->teardown();
        netCfg_.reset();
    }
    leakProtectionOn_ = false;
    if (wintun_) {
        wintun_->close();
        wintun_.reset();
    }
    pinnedHost_.clear();
    pinnedAddress_.clear();
}

bool SshEngine::startClient(const SshSessionConfig& config, uint64_t sessionId) {
    // Reset so the new session can report one failure of its own.
    failureReported_ = false;
    SshTunParams params;
    params.host = endpointAddress(config);
    params.port = config.port;
    params.user = config.user;
    params.hostKey = config.hostKey;

    // The session writes into the adapter that exists when it starts; stop ends the session
    // before that adapter is closed.
    WintunAdapter* adapter = wintun_.get();
    SshTunCallbacks callbacks;
    callbacks.onPacket = [adapter](std::vector<uint8_t>&& packet) {
        // The raw adapter pointer is captured. stop and restartSession end the client before that
        // adapter goes away.
        if (adapter) {
            adapter->send(packet.data(), packet.size());
        }
    };
    callbacks.onState = [this, sessionId](const std::string& word) {
        handleClientState(word, sessionId);
    };
    callbacks.onResult = [this, sessionId](const std::string& text) {
        handleClientResult(text, sessionId);
    };
    // Every socket the client asks to protect is accepted without any action.
    callbacks.protectSocket = [](platform::SocketHandle) { return true; };

    // Counting starts only once the client is running, so the reads add its live counters only
    // then.
    if (client_->start(params, callbacks)) {
        std::lock_guard lock(countersMutex_);
        clientCounting_ = true;
        return true;
    }
    log("ssh engine: core start failed");
    return false;
}

void SshEngine::handleClientState(const std::string& word, uint64_t sessionId) {
    log("ssh engine: core state=" + word);
    // "connected" logs handshake timings when any are available, then calls onConnected.
    if (word == "connected") {
        if (logger_) {
            const std::string timings = client_->phaseTimings();
            if (!timings.empty()) {
                log("ssh engine: handshake " + timings);
            }
        }
        if (onConnected_) {
            onConnected_(sessionId);
        }
        return;
    }
    const bool failureWord = word == "write_failed" || word == "read_failed" || word == "eof" ||
                             word == "keepalive_failed" || word == "keepalive_timeout" ||
                             word == "invalid_frame_length" || word == "invalid_packet";
    // Example: "eof" reports "ssh session eof", and "stopped" reports "ssh session stopped
    // unexpectedly". exchange makes the first word reported per session the only one. Other words
    // are only logged.
    if (failureWord || word == "stopped") {
        if (stopping_ || failureReported_.exchange(true)) {
            return;
        }
        if (onFailure_) {
            onFailure_(sessionId, failureWord ? "ssh session " + word
                                              : std::string("ssh session stopped unexpectedly"));
        }
    }
}

void SshEngine::handleClientResult(const std::string& text, uint64_t sessionId) {
    // Empty text means success. Failures go straight to onFailure unless stopping, without the
    // failureReported_ limit.
    if (text.empty()) {
        log("ssh engine: core connected");
        return;
    }
    log("ssh engine: core failed error=" + text);
    if (!stopping_ && onFailure_) {
        onFailure_(sessionId, text);
    }
}

// Adds the ended session's counters once. clientCounting_ turns false, so repeat calls add
// nothing.
void SshEngine::bankClientCounters() {
    std::lock_guard lock(countersMutex_);
    if (clientCounting_) {
        bankedRxBytes_ += client_->rxBytes();
        bankedTxBytes_ += client_->txBytes();
        clientCounting_ = false;
    }
}

void SshEngine::stop() {
    // Set first so the ending session reports no failure. The client ends before the adapter
    // closes, because its packet callback writes to that adapter.
    stopping_ = true;
    // Banked once the session has ended, so its last bytes count too.
    client_->stop();
    bankClientCounters();
    if (netCfg_) {
        netCfg_->teardown();
        netCfg_.reset();
    }
    leakProtectionOn_ = false;
    if (wintun_) {
        wintun_->close();
        wintun_.reset();
    }
    endpointBypass_.clear();
    managerBypasses_.clear();
    managerIps_.clear();
    tunnelRoutes_.clear();
    dnsServers_.clear();
    pinnedHost_.clear();
    pinnedAddress_.clear();
}

void SshEngine::shutdown() {
    stop();
    client_->discardKeyPair();
}

// Needs a live adapter session. The pin, bypasses, refresh and leak sync run only when NetCfg
// exists and the LUID can be read; otherwise only the client is replaced.
bool SshEngine::restartSession(const SshSessionConfig& config, uint64_t sessionId) {
    if (!wintun_ || !wintun_->hasSession()) {
        log("ssh engine: restart without adapter");
        return false;
    }
    // The pinned address stays; only a new host is looked up.
    std::string lookupError;
    if (!pinEndpoint(config, tunnelRoutes_, lookupError)) {
        log("ssh engine: endpoint=" + config.host + " not resolved (" + lookupError +
            "), restart aborted");
        return false;
    }
    uint64_t luidValue = 0;
    if (netCfg_ && wintun_->luid(luidValue)) {
        const platform::Luid luid{luidValue};
        if (!installBypasses(config, luid)) {
            log("ssh engine: endpoint bypass unavailable, restart aborted");
            return false;
        }
        // The endpoint bypass is refreshed only while it still names the current endpoint address,
        // and a failed refresh aborts. Failed manager refreshes are only logged.
        if (!endpointBypass_.empty() && endpointBypass_ == endpointAddress(config) &&
            !netCfg_->refreshBypassRoute(endpointBypass_, luid)) {
            log("ssh engine: endpoint bypass refresh failed, restart aborted");
            return false;
        }
        for (const auto& address : managerBypasses_) {
            if (!netCfg_->refreshBypassRoute(address, luid)) {
                log("ssh engine: manager bypass refresh failed ip=" + address);
            }
        }
        // The endpoint may have moved.
        if (!syncLeakProtection(config, luid)) {
            log("ssh engine: leak protection failed, restart aborted");
            return false;
        }
    }
    log("ssh engine: restarting SSH session, adapter kept");
    // Only the old session is silenced: it is ended here, before the new one can report.
    stopping_ = true;
    client_->stop();
    bankClientCounters();
    stopping_ = false;
    return startClient(config, sessionId);
}

// Needs an adapter session and NetCfg. tunnelRoutes_ is updated before installBypasses, and
// dnsServers_ before syncLeakProtection, because each reads that member.
bool SshEngine::reapplyNetwork(const SshSessionConfig& config,
                               const AdapterNetworkSettings& settings) {
    if (!wintun_ || !wintun_->hasSession() || !netCfg_) {
        log("ssh engine: network reapply without active adapter");
        return false;
    }
    uint64_t luidValue = 0;
    if (!wintun_->luid(luidValue)) {
        log("ssh engine: network reapply without adapter luid");
        return false;
    }
    const platform::Luid luid{luidValue};
    // A tunnel that becomes full looks a name up now, while no rules of ours block it.
    std::string lookupError;
    if (!pinEndpoint(config, settings.routes, lookupError)) {
        log("ssh engine: endpoint=" + config.host + " not resolved (" + lookupError +
            "), reapply aborted");
        return false;
    }
    tunnelRoutes_ = settings.routes;
    if (!installBypasses(config, luid)) {
        log("ssh engine: endpoint bypass unavailable, reapply aborted");
        return false;
    }
    log("ssh engine: reapply network config, adapter kept");
    dnsServers_ = settings.dnsServers;
    if (!netCfg_->reapply(luid, settings)) {
        return false;
    }
    if (!syncLeakProtection(config, luid)) {
        log("ssh engine: leak protection failed, reapply aborted");
        return false;
    }
    return true;
}

bool SshEngine::hasSession() const {
    return wintun_ && wintun_->hasSession();
}

bool SshEngine::adapterLuid(platform::Luid& luid) const {
    uint64_t value = 0;
    if (!wintun_ || !wintun_->luid(value)) {
        return false;
    }
    luid = platform::Luid{value};
    return true;
}

std::string SshEngine::publicKey() {
    return client_->publicKey();
}

uint64_t SshEngine::rxBytes() const {
    std::lock_guard lock(countersMutex_);
    // Example: banked 100 plus a live client at 40 gives 140. After banking it is 140 from banked
    // alone. The lock keeps a read from counting the same bytes twice.
    return bankedRxBytes_ + (clientCounting_ ? client_->rxBytes() : 0);
}

uint64_t SshEngine::txBytes() const {
    std::lock_guard lock(countersMutex_);
    return bankedTxBytes_ + (clientCounting_ ? client_->txBytes() : 0);
}

}  // namespace tarvo::tunnel
