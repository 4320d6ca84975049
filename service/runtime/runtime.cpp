/*
 * Runtime::start runs the start-up steps in a fixed order, then builds and starts the
 * orchestrator, then the IPC server, then the optional observer server; stop takes the servers
 * first and the orchestrator last. Each component sits in a CurrentRef, and callbacks reach it
 * only through with(), so once stop has taken a component no callback can use it. Orchestrator
 * state changes fan out through sendStateChanged to the control client, the status and the
 * observers. The dispatcher and the observer request handler are built once in the constructor and
 * serve every start.
 */
#include "service/runtime/runtime.h"

namespace tarvo::tunnel {

// dispatcher_ dereferences deps_.logSink, so it must not be null; deps_ is declared first, so it
// has been moved in before dispatcher_ reads it, and snapshot_ and status_ precede
// observerRequests_ for the same reason.
Runtime::Runtime(RuntimeDeps deps)
    : deps_(std::move(deps)),
      dispatcher_(
          [this](const std::function<void(Orchestrator&)>& fn) { return orchestrator_.with(fn); },
          *deps_.logSink, deps_.logger),
      observerRequests_(*snapshot_, status_) {}

Runtime::~Runtime() = default;

void Runtime::log(const std::string& text) const {
    if (deps_.logger) {
        deps_.logger(text);
    }
}

void Runtime::sendStateChanged(const std::string& state, uint64_t generation,
                               const std::string& reason) {
    // The event is built once and posted through with(), so it goes only to the server and
    // observer that are current at that moment; the status is updated between the two posts.
    const Message event = makeStateChangedEvent(state, generation, reason);
    server_.with([&](IpcServer& server) { server.postEvent(event); });
    status_.noteStateChanged(state);
    observer_.with([&](ObserverServer& observer) { observer.postEvent(event); });
    log(stateChangeLogLine(state, generation, reason));
}

bool Runtime::start() {
    const StartupSteps& steps = deps_.steps;
    for (const auto* step :
         {&steps.checkDnsClientService, &steps.checkNetKvmDriver, &steps.replayChangeJournal,
          &steps.removeStaleNrptRule, &steps.hardenPrivileges}) {
        // An empty step is skipped; steps only log, so none can stop the start.
        if (*step) {
            (*step)(deps_.logger);
        }
    }

    OrchestratorParts parts = deps_.makeOrchestratorParts(deps_.logger);
    // The orchestrator writes into the runtime's snapshot_, which outlives it, so observers still
    // read the last published state after it is gone.
    parts.snapshot = snapshot_;
    auto orchestrator = std::make_unique<Orchestrator>(
        deps_.logger,
        [this](const std::string& state, uint64_t generation, const std::string& reason) {
            sendStateChanged(state, generation, reason);
        },
        std::move(parts));
    orchestrator->setShutdownCallback(deps_.requestShutdown);
    // The orchestrator is published before it starts, so requests and callbacks routed through
    // orchestrator_ can already reach it.
    orchestrator_.reset(std::move(orchestrator));
    bool orchestratorStarted = false;
    orchestrator_.with([&](Orchestrator& o) { orchestratorStarted = o.start(); });
    // On failure the orchestrator stays in orchestrator_ and no server is made; a later stop still
    // shuts it down.
    if (!orchestratorStarted) {
        return false;
    }

    // The server starts last and stops first, so every request finds the orchestrator.
    auto server = std::make_unique<IpcServer>(
        [this](const Message& request) {
            Message response = dispatcher_.handleRequest(request);
            status_.noteRequest(request, response);
            return response;
        },
        deps_.logger, deps_.makeEndpoint());
    server->setOnListening(onListening_);
    // A departed control client stops the tunnel with reason "clientGone".
    server->setOnClientGone(
        [this] { orchestrator_.with([](Orchestrator& o) { o.stop("clientGone"); }); });
    server_.reset(std::move(server));
    bool serverStarted = false;
    server_.with([&](IpcServer& s) { serverStarted = s.start(); });
    // On failure the server and orchestrator stay in their refs until stop takes them.
    if (!serverStarted) {
        log("failed to start IPC server");
        return false;
    }
    startObserver();
    log("runtime started");
    return true;
}

// The observer endpoint is an extra: without it the service still serves its application.
void Runtime::startObserver() {
    // An empty factory means the service runs with no observer endpoint.
    if (!deps_.makeObserverEndpoint) {
        return;
    }
    observer_.reset(std::make_unique<ObserverServer>(
        [this](const Message& request) { return observerRequests_.handleRequest(request); },
        deps_.logger, deps_.makeObserverEndpoint()));
    bool started = false;
    observer_.with([&](ObserverServer& o) { started = o.start(); });
    if (!started) {
        // A server that failed to start is taken out, so no state events are posted to it.
        observer_.take();
        log("observer endpoint unavailable");
    }
}

void Runtime::stop() {
    // Taking the server first means no new request arrives while the orchestrator shuts down, and
    // state changes made during that shutdown find empty server and observer refs.
    if (std::unique_ptr<IpcServer> server = server_.take()) {
        server->stop();
    }
    if (std::unique_ptr<ObserverServer> observer = observer_.take()) {
        observer->stop();
    }
    if (std::unique_ptr<Orchestrator> orchestrator = orchestrator_.take()) {
        orchestrator->shutdown();
    }
    log("runtime stopped");
}

}  // namespace tarvo::tunnel
