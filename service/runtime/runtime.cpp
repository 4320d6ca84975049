#include "service/runtime/runtime.h"

namespace tarvo::tunnel {

namespace {

// Answers every request until the request dispatcher is wired in.
Message notImplemented(const Message&) {
    Message response;
    response.type = "response";
    response.add("ok", "0").add("error", "notImplemented");
    return response;
}

}  // namespace

Runtime::Runtime(Logger logger, std::function<void()> requestShutdown, EndpointFactory makeEndpoint,
                 StartupSteps steps)
    : logger_(std::move(logger)),
      requestShutdown_(std::move(requestShutdown)),
      makeEndpoint_(std::move(makeEndpoint)),
      steps_(std::move(steps)) {}

Runtime::~Runtime() = default;

void Runtime::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool Runtime::start() {
    for (const auto* step : {&steps_.checkDnsClientService, &steps_.checkNetKvmDriver,
                             &steps_.removeStaleNrptRule, &steps_.hardenPrivileges}) {
        if (*step) {
            (*step)(logger_);
        }
    }

    // The server starts last and stops first, so no request reaches a component going away.
    server_.reset(std::make_unique<IpcServer>(notImplemented, logger_, makeEndpoint_()));
    bool started = false;
    server_.with([&](IpcServer& server) { started = server.start(); });
    if (!started) {
        log("failed to start IPC server");
        return false;
    }
    log("runtime started");
    return true;
}

void Runtime::stop() {
    if (std::unique_ptr<IpcServer> server = server_.take()) {
        server->stop();
    }
    log("runtime stopped");
}

}  // namespace tarvo::tunnel
