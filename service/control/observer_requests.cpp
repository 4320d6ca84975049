/*
 * Answers the observer endpoint from one read of the published snapshot. "getState" adds the
 * state, generation, restart flag and the optional error and leak-protection fields, followed by
 * the status. "getStats" adds the byte counters.
 */
#include "service/control/observer_requests.h"

#include "service/control/dispatcher.h"

namespace tarvo::tunnel {

ObserverRequests::ObserverRequests(const TunnelSnapshot& snapshot, const TunnelStatus& status)
    : snapshot_(snapshot), status_(status) {}

Message ObserverRequests::handleRequest(const Message& request) {
    // The comparison is exact, so any other type, including a case variant such as "getstate", is
    // refused.
    if (request.type != "getState" && request.type != "getStats") {
        return makeErrorResponse("readOnly");
    }
    // A single read means every field comes from the same snapshot.
    const TunnelFacts facts = snapshot_.read();
    Message response = makeOkResponse();
    if (request.type == "getState") {
        response.add("state", facts.state);
        response.add("generation", std::to_string(facts.generation));
        response.add("needsRestart", facts.needsRestart ? "1" : "0");
        if (!facts.lastError.empty()) {
            response.add("lastError", facts.lastError);
        }
        if (facts.leakProtection) {
            response.add("leakProtection", "1");
        }
        status_.appendTo(response);
    } else {
        response.add("rxBytes", std::to_string(facts.rxBytes));
        response.add("txBytes", std::to_string(facts.txBytes));
    }
    return response;
}

}  // namespace tarvo::tunnel
