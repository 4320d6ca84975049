#pragma once

#include "service/logging/logger.h"
#include "tarvo/platform/process_host.h"
#include "tarvo/platform/service_manager.h"

namespace tarvo::tunnel {

// Start-up steps that only warn or harden; none of them can fail the start.

// Warns when the DNS client service is disabled, as tunnel DNS then resolves nothing.
void checkDnsClientService(platform::ServiceManager& services, const Logger& logger);

// Warns when a loaded VirtIO network driver is of a release known to break the tunnel.
void checkNetKvmDriver(platform::ProcessHost& host, const Logger& logger);

// Removes for good every privilege of the process token except the ones the service keeps.
void hardenPrivileges(platform::ProcessHost& host, const Logger& logger);

}  // namespace tarvo::tunnel
