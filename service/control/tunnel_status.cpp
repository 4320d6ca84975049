/*
 * Records what a status view shows beyond the state: provider and endpoint of the newest accepted
 * "applyConfig", and the times the tunnel last connected and last failed, all under one mutex.
 * appendTo turns these times into whole seconds elapsed, using the injected clock so that tests
 * can control it.
 */
#include "service/control/tunnel_status.h"

namespace tarvo::tunnel {

namespace {

std::string secondsSince(std::chrono::steady_clock::time_point then,
                         std::chrono::steady_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    // A time after now, which only an unusual injected clock can give, is shown as zero rather
    // than as negative seconds.
    return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

TunnelStatus::TunnelStatus(Clock clock) : clock_(std::move(clock)) {}

void TunnelStatus::noteRequest(const Message& request, const Message& response) {
    // Only a request answered with ok exactly "1" counts; a refused configuration leaves the
    // previous provider and endpoint.
    if (request.type != "applyConfig" || getField(response, "ok") != "1") {
        return;
    }
    const std::string provider = getField(request, "provider");
    // The same fields the configuration parsers read the endpoint from.
    const std::string endpoint = provider == "wireguard" ? getField(request, "endpointIp") + ":" +
                                                               getField(request, "endpointPort")
                                                         : getField(request, "endpoint");
    std::lock_guard lock(mutex_);
    provider_ = provider;
    endpoint_ = endpoint;
}

void TunnelStatus::noteStateChanged(const std::string& state) {
    // The clock is read before the lock, so the lock is held only to store.
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (state == "connected") {
        connectedSince_ = now;
        return;
    }
    // Every state other than "connected" clears the connection time, so connectedSeconds is
    // reported only while connected; a repeated "connected" restarts the count.
    connectedSince_.reset();
    if (state == "failed") {
        lastFailure_ = now;
    }
}

void TunnelStatus::appendTo(Message& response) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // Empty provider or endpoint strings mean not yet known and are left out, like the two times
    // below when never set.
    if (!provider_.empty()) {
        response.add("provider", provider_);
    }
    if (!endpoint_.empty()) {
        response.add("endpoint", endpoint_);
    }
    if (connectedSince_) {
        response.add("connectedSeconds", secondsSince(*connectedSince_, now));
    }
    if (lastFailure_) {
        response.add("lastFailureSeconds", secondsSince(*lastFailure_, now));
    }
}

}  // namespace tarvo::tunnel
