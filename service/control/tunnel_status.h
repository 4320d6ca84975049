#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/ipc/message.h"

namespace tarvo::tunnel {

// What an administrator's status view shows beyond the state: the provider and endpoint of the
// newest accepted configuration, how long the tunnel has been connected and when it last
// failed. Learnt from the control channel's answered requests and from the state changes, so
// that neither the dispatcher nor the orchestrator has to keep it. Thread-safe.
class TunnelStatus {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TunnelStatus(Clock clock = std::chrono::steady_clock::now);

    // A control-channel request and its answer; only an accepted "applyConfig" counts.
    void noteRequest(const Message& request, const Message& response);
    void noteStateChanged(const std::string& state);

    // Appends, each only when known: provider, endpoint, connectedSeconds (while connected)
    // and lastFailureSeconds (since the tunnel last entered "failed").
    void appendTo(Message& response) const;

  private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::string provider_;
    std::string endpoint_;
    std::optional<std::chrono::steady_clock::time_point> connectedSince_;
    std::optional<std::chrono::steady_clock::time_point> lastFailure_;
};

}  // namespace tarvo::tunnel
