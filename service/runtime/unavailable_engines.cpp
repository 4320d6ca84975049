#include "service/runtime/unavailable_engines.h"

namespace tarvo::tunnel {

bool UnavailableSshEngine::unavailable() const {
    if (logger_) {
        logger_("ssh engine: not available in this build");
    }
    return false;
}

bool UnavailableSshEngine::start(const SshSessionConfig&, const AdapterNetworkSettings&,
                                 const std::string&, uint64_t) {
    return unavailable();
}

bool UnavailableSshEngine::reapplyNetwork(const SshSessionConfig&, const AdapterNetworkSettings&) {
    return unavailable();
}

bool UnavailableSshEngine::restartSession(const SshSessionConfig&, uint64_t) {
    return unavailable();
}

bool UnavailableWireGuardEngine::unavailable(std::string& error) const {
    if (logger_) {
        logger_("wgengine: not available in this build");
    }
    error = "wireguardApiMissing";
    return false;
}

bool UnavailableWireGuardEngine::start(const WireGuardConfig&, const std::string&,
                                       std::string& error) {
    return unavailable(error);
}

bool UnavailableWireGuardEngine::updateDriverInPlace(const WireGuardConfig&, std::string& error) {
    return unavailable(error);
}

bool UnavailableWireGuardEngine::updateNetworkInPlace(const WireGuardConfig&, std::string& error) {
    return unavailable(error);
}

}  // namespace tarvo::tunnel
