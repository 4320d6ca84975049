#pragma once

#include <functional>
#include <memory>

#include "service/ipc/ipc_server.h"
#include "service/logging/logger.h"
#include "service/runtime/current_ref.h"
#include "tarvo/platform/control_channel.h"

namespace tarvo::tunnel {

// What the service frame needs of the runtime it starts and stops.
class RuntimeLifecycle {
  public:
    virtual ~RuntimeLifecycle() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

// Start-up steps that only log and can never fail the start, in the order they run.
struct StartupSteps {
    std::function<void(const Logger&)> checkDnsClientService;
    std::function<void(const Logger&)> checkNetKvmDriver;
    std::function<void(const Logger&)> removeStaleNrptRule;
    std::function<void(const Logger&)> hardenPrivileges;
};

// The composition root: builds the service's components, wires them with callables and tears
// them down in the reverse order, so that no request reaches a component that is going away.
class Runtime final : public RuntimeLifecycle {
  public:
    using EndpointFactory = std::function<std::unique_ptr<platform::ChannelEndpoint>()>;

    // requestShutdown ends the process's run (it signals the stop event); it is called on a
    // component thread and must only signal.
    Runtime(Logger logger, std::function<void()> requestShutdown, EndpointFactory makeEndpoint,
            StartupSteps steps = {});
    ~Runtime() override;

    bool start() override;
    void stop() override;

  private:
    void log(const std::string& text) const;

    Logger logger_;
    std::function<void()> requestShutdown_;
    EndpointFactory makeEndpoint_;
    StartupSteps steps_;
    CurrentRef<IpcServer> server_;
};

}  // namespace tarvo::tunnel
