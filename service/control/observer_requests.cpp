#include "service/control/observer_requests.h"

namespace tarvo::tunnel {

ObserverRequests::ObserverRequests(RequestDispatcher& dispatcher, const TunnelStatus& status)
    : dispatcher_(dispatcher), status_(status) {}

Message ObserverRequests::handleRequest(const Message& request) {
    if (request.type != "getState" && request.type != "getStats") {
        return makeErrorResponse("readOnly");
    }
    // Only the type goes on: neither request reads a field.
    Message response = dispatcher_.handleRequest(Message{request.type, {}, {}});
    if (request.type == "getState" && getField(response, "ok") == "1") {
        status_.appendTo(response);
    }
    return response;
}

}  // namespace tarvo::tunnel
