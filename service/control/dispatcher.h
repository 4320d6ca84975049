#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/ipc/message.h"
#include "service/logging/log_sink.h"
#include "service/orchestrator/orchestrator.h"

namespace tarvo::tunnel {

Message makeOkResponse();
Message makeErrorResponse(const std::string& code);

// The vocabulary of the control channel: one response for every request, never a dropped
// connection. Runs on the server's pipe thread, one request at a time.
class RequestDispatcher {
  public:
    // Runs a callable on the current orchestrator; false when there is none.
    using WithOrchestrator = std::function<bool(const std::function<void(Orchestrator&)>&)>;

    RequestDispatcher(WithOrchestrator withOrchestrator, LogSink& logSink, Logger logger);

    Message handleRequest(const Message& request);

  private:
    Message applyConfig(const Message& request);
    void log(const std::string& text) const;

    WithOrchestrator withOrchestrator_;
    LogSink& logSink_;
    Logger logger_;
};

// The "stateChanged" event for a state change; the error field only when there is a reason.
Message makeStateChangedEvent(const std::string& state, uint64_t generation,
                              const std::string& reason);

// The log line of a state change.
std::string stateChangeLogLine(const std::string& state, uint64_t generation,
                               const std::string& reason);

}  // namespace tarvo::tunnel
