/*
 * Gives the WireGuard stub its failing paths. Start and both in-place updates log a line when a
 * logger is set, then fail with one fixed error key.
 */
#include "service/runtime/unavailable_engines.h"

namespace tarvo::tunnel {

bool UnavailableWireGuardEngine::unavailable(std::string& error) const {
    if (logger_) {
        logger_("wgengine: not available in this build");
    }
    // The same error key is returned by every failing call, so callers cannot tell start and
    // update failures apart by it.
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
