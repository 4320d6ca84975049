#include <string>
#include <vector>

#include "service/logging/log_sink.h"
#include "service/runtime/runtime.h"
#include "service/runtime/service_host.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/service_manager.h"

int main(int argc, char** argv) {
    using namespace tarvo;
    const std::vector<std::string> args(argv, argv + argc);

    tunnel::ServiceHost host(tunnel::HostPorts{platform::nativeServiceManager(),
                                               platform::nativeConsole(),
                                               tunnel::processLogSink(), {}});
    tunnel::Runtime runtime(tunnel::processLogger(), [&host] { host.signalStop(); });
    host.attach(runtime);
    return host.run(args);
}
