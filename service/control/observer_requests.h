#pragma once

#include "service/control/tunnel_status.h"
#include "service/ipc/message.h"
#include "service/orchestrator/tunnel_snapshot.h"

namespace tarvo::tunnel {

// The observer endpoint's vocabulary: "getState" and "getStats" with the control channel's
// fields, the state followed by the tunnel's status; every other request "readOnly", before
// anything could act on it. ("watch" is the observer server's own.) Both are answered from the
// snapshot the orchestrator publishes, never from the orchestrator or an engine: an observer
// must not wait for the tunnel, nor make the control channel wait behind it.
class ObserverRequests {
  public:
    ObserverRequests(const TunnelSnapshot& snapshot, const TunnelStatus& status);

    Message handleRequest(const Message& request);

  private:
    const TunnelSnapshot& snapshot_;
    const TunnelStatus& status_;
};

}  // namespace tarvo::tunnel
