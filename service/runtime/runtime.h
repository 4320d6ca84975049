#pragma once

#include <functional>
#include <memory>

#include "service/control/dispatcher.h"
#include "service/control/ipc_server.h"
#include "service/control/observer_requests.h"
#include "service/control/observer_server.h"
#include "service/control/tunnel_status.h"
#include "service/logging/log_sink.h"
#include "service/logging/logger.h"
#include "service/orchestrator/orchestrator.h"
#include "service/runtime/current_ref.h"
#include "tarvo/platform/control_channel.h"

namespace tarvo::tunnel {

// What the service frame needs of the runtime it starts and stops.
class RuntimeLifecycle {
  public:
    virtual ~RuntimeLifecycle() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Runs once per start, on a runtime thread, when the control channel accepts clients.
    virtual void setOnListening(std::function<void()> callback) = 0;
};

// Start-up steps that only log and can never fail the start, in the order they run.
struct StartupSteps {
    std::function<void(const Logger&)> checkDnsClientService;
    std::function<void(const Logger&)> checkNetKvmDriver;
    // Undoes what a run that died left outside its adapter.
    std::function<void(const Logger&)> replayChangeJournal;
    std::function<void(const Logger&)> removeStaleNrptRule;
    std::function<void(const Logger&)> hardenPrivileges;
};

// Everything the runtime builds its components from.
struct RuntimeDeps {
    Logger logger;
    LogSink* logSink = nullptr;  // switched and directed by the client's requests
    // Ends the process's run (signals the stop event); called on a component thread.
    std::function<void()> requestShutdown;
    std::function<std::unique_ptr<platform::ChannelEndpoint>()> makeEndpoint;
    // The read-only observer endpoint; empty: none.
    std::function<std::unique_ptr<platform::ChannelEndpoint>()> makeObserverEndpoint;
    // The engines and path monitor the orchestrator owns.
    std::function<OrchestratorParts(const Logger&)> makeOrchestratorParts;
    StartupSteps steps;
};

// The composition root: builds the components, wires them with callables and tears them down
// in reverse, so that no request reaches a component that is going away. Callbacks reach the
// current server and orchestrator only through CurrentRef, so none can meet a destroyed one.
class Runtime final : public RuntimeLifecycle {
  public:
    explicit Runtime(RuntimeDeps deps);
    ~Runtime() override;

    bool start() override;
    void stop() override;
    void setOnListening(std::function<void()> callback) override {
        onListening_ = std::move(callback);
    }

  private:
    void log(const std::string& text) const;
    void sendStateChanged(const std::string& state, uint64_t generation, const std::string& reason);

    void startObserver();

    RuntimeDeps deps_;
    std::function<void()> onListening_;
    // Outlives every orchestrator; observers read it, never the orchestrator.
    std::shared_ptr<TunnelSnapshot> snapshot_ = std::make_shared<TunnelSnapshot>();
    CurrentRef<Orchestrator> orchestrator_;
    CurrentRef<IpcServer> server_;
    CurrentRef<ObserverServer> observer_;
    RequestDispatcher dispatcher_;
    TunnelStatus status_;
    ObserverRequests observerRequests_;
};

}  // namespace tarvo::tunnel
