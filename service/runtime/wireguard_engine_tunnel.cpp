#include "service/runtime/wireguard_engine_tunnel.h"

#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/service_manager.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

WireGuardEngineTunnel::WireGuardEngineTunnel(Logger logger, ChangeJournal* journal,
                                             platform::Firewall* firewall)
    : stack_(platform::createNativeIpStack(logger)),
      engine_(logger, WireGuardEnginePorts{platform::nativeDynamicLibraries(),
                                           platform::nativeServiceManager(), *stack_,
                                           platform::nativeRegistry(), steadyNetCfgClock(), journal,
                                           firewall}) {}

bool WireGuardEngineTunnel::start(const WireGuardConfig& config, const std::string& adapterName,
                                  std::string& error) {
    return engine_.start(config, platform::utf8ToUtf16(adapterName), error);
}

}  // namespace tarvo::tunnel
