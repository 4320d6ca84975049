/*
 * Translates an OnlineConfig into the SSH session and adapter settings the engine takes, and
 * classifies an SSH apply against the active configuration. Both builders parse loosely: a port or
 * prefix length that fails to parse or falls out of range is left at the struct's default instead
 * of rejecting the config. decideSsh and identityChanged depend only on their arguments; the
 * orchestrator calls them together under its state lock.
 */
#include "service/orchestrator/apply_decisions.h"

#include <cerrno>
#include <cstdlib>

namespace tarvo::tunnel {

namespace {

// A decimal number with strtol's leniency (leading blanks and sign, trailing text ignored);
// false when there are no digits or the value does not fit.
bool readNumber(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno only on overflow, so it must be cleared first or an earlier error would
    // read as this one's.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // An unmoved end means no digits were read; for " 2200x" strtoll skips the blank, stops at the
    // x and yields 2200.
    return end != text.c_str() && errno != ERANGE;
}

bool networkPartEqual(const OnlineConfig& a, const OnlineConfig& b) {
    return a.clientVirtualIp == b.clientVirtualIp && a.serviceVirtualIp == b.serviceVirtualIp &&
           a.proxyCidrs == b.proxyCidrs && a.dnsServers == b.dnsServers && a.mtu == b.mtu;
}

}  // namespace

SshSessionConfig buildSshSessionConfig(const OnlineConfig& config) {
    SshSessionConfig s;
    s.user = kSshUser;
    s.hostKey = config.hostKey;
    s.managerIps = splitList(config.managerIps);
    const size_t colon = config.endpoint.rfind(':');
    const size_t bracket = config.endpoint.rfind(']');
    // A colon inside [v6] brackets is part of the host, not a port separator.
    if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
        s.host = config.endpoint.substr(0, colon);
        long long port = 0;
        // An unreadable or out-of-range port keeps the SshSessionConfig default, while the host is
        // still cut at the colon.
        if (readNumber(config.endpoint.substr(colon + 1), port) && port >= 1 && port <= 65535) {
            s.port = static_cast<uint16_t>(port);
        }
    } else {
        s.host = config.endpoint;
    }
    return s;
}

AdapterNetworkSettings buildAdapterNetworkSettings(const OnlineConfig& config) {
    AdapterNetworkSettings n;
    n.address = config.clientVirtualIp;
    n.prefixLength = 32;
    n.serviceAddress = config.serviceVirtualIp;
    for (const std::string& item : splitList(config.proxyCidrs)) {
        RoutePrefix route;
        const size_t slash = item.find('/');
        route.network = item.substr(0, slash);
        long long length = 0;
        // A missing slash or a bad length leaves prefixLength at RoutePrefix's default.
        if (slash != std::string::npos && readNumber(item.substr(slash + 1), length) &&
            length >= 0 && length <= 32) {
            route.prefixLength = static_cast<uint8_t>(length);
        }
        n.routes.push_back(std::move(route));
    }
    n.installRoutes = true;
    n.dnsServers = splitList(config.dnsServers);
    n.mtu = config.mtu >= 1 ? config.mtu : 1280;
    return n;
}

SshDecision decideSsh(const OnlineConfig& next, const OnlineConfig* active, bool adapterOpen,
                      bool needsRestart) {
    if (next.provider != "ssh") {
        return SshDecision::reject;
    }
    if (active == nullptr || !adapterOpen) {
        return SshDecision::rebuild;
    }
    const bool sameNetwork = networkPartEqual(next, *active);
    // Manager addresses take part in no comparison.
    if (active->provider == "ssh" && next.endpoint == active->endpoint &&
        next.hostKey == active->hostKey && sameNetwork) {
        return needsRestart ? SshDecision::restartSession : SshDecision::unchanged;
    }
    // Only the network part separates the last two: a changed identity over the same network
    // restarts the session, while any network change reapplies, and the caller then restarts the
    // session if identity also changed.
    return sameNetwork ? SshDecision::restartSession : SshDecision::reapplyNetwork;
}

bool identityChanged(const OnlineConfig& next, const OnlineConfig* active) {
    return active != nullptr &&
           (next.endpoint != active->endpoint || next.hostKey != active->hostKey);
}

}  // namespace tarvo::tunnel
