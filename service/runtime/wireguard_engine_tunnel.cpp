#include "service/runtime/wireguard_engine_tunnel.h"

#include <cstdio>
#include <cstdlib>

#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/service_manager.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

namespace {

// The silent-server bound is minutes long. Development builds take a shorter one from
// TARVO_TEST_WG_HANDSHAKE_LIMITS_MS ("KEY_LIFETIME,MARGIN") so that an integration test can
// show it; the Windows build has no such setting.
HandshakeLimits handshakeLimits() {
    HandshakeLimits limits;
#ifdef TARVO_TEST_SETTINGS
    if (const char* text = std::getenv("TARVO_TEST_WG_HANDSHAKE_LIMITS_MS")) {
        unsigned long long lifetime = 0;
        unsigned long long margin = 0;
        if (std::sscanf(text, "%llu,%llu", &lifetime, &margin) == 2 && lifetime > 0 && margin > 0) {
            limits.keyLifetimeMs = lifetime;
            limits.marginMs = margin;
        }
    }
#endif
    return limits;
}

}  // namespace

WireGuardEngineTunnel::WireGuardEngineTunnel(Logger logger, ChangeJournal* journal,
                                             platform::Firewall* firewall)
    : stack_(platform::createNativeIpStack(logger)),
      engine_(logger, WireGuardEnginePorts{platform::nativeDynamicLibraries(),
                                           platform::nativeServiceManager(), *stack_,
                                           platform::nativeRegistry(), steadyNetCfgClock(), journal,
                                           handshakeLimits(), firewall}) {}

bool WireGuardEngineTunnel::start(const WireGuardConfig& config, const std::string& adapterName,
                                  std::string& error) {
    return engine_.start(config, platform::utf8ToUtf16(adapterName), error);
}

}  // namespace tarvo::tunnel
