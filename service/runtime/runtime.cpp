#include "service/runtime/runtime.h"

namespace tarvo::tunnel {

Runtime::Runtime(Logger logger, std::function<void()> requestShutdown, StartupSteps steps)
    : logger_(std::move(logger)),
      requestShutdown_(std::move(requestShutdown)),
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
    log("runtime started");
    return true;
}

void Runtime::stop() {
    log("runtime stopped");
}

}  // namespace tarvo::tunnel
