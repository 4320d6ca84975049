#include <cstdlib>
#include <string>
#include <vector>

#include "service/logging/log_sink.h"
#include "service/runtime/runtime.h"
#include "service/runtime/service_host.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/control_channel.h"
#include "tarvo/platform/service_manager.h"

int main(int argc, char** argv) {
    using namespace tarvo;
    const std::vector<std::string> args(argv, argv + argc);

    tunnel::ServiceHost host(tunnel::HostPorts{
        platform::nativeServiceManager(), platform::nativeConsole(), tunnel::processLogSink(), {}});
    tunnel::Runtime runtime(
        tunnel::processLogger(), [&host] { host.signalStop(); },
        [] { return platform::nativeChannelEndpoint(); });
    host.attach(runtime);

    // Test seam until the control channel can switch logging on: a console run with this
    // variable set logs from the start, beginning with the given text.
    if (const char* probe = std::getenv("TARVO_TEST_LOG_LINE");
        probe != nullptr && args.size() > 1 && args[1] == "--console") {
        tunnel::processLogSink().setConsoleMode(true);
        tunnel::processLogSink().setLoggingEnabled(true);
        tunnel::logMessage(probe);
    }
    return host.run(args);
}
