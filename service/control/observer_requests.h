#pragma once

#include "service/control/dispatcher.h"
#include "service/control/tunnel_status.h"
#include "service/ipc/message.h"

namespace tarvo::tunnel {

// The observer endpoint's vocabulary: "getState" and "getStats" answered by the control
// channel's own dispatcher (so their fields are the same), the state followed by the tunnel's
// status; every other request "readOnly", before anything could act on it. ("watch" is the
// observer server's own.)
class ObserverRequests {
  public:
    ObserverRequests(RequestDispatcher& dispatcher, const TunnelStatus& status);

    Message handleRequest(const Message& request);

  private:
    RequestDispatcher& dispatcher_;
    const TunnelStatus& status_;
};

}  // namespace tarvo::tunnel
