#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::platform {

// Service states and control codes, numbered as the Windows service manager numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptShutdown = 4;

inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;
inline constexpr uint32_t kServiceErrorNormal = 1;

struct ServiceStatus {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// What a new service is registered with. The account is always LocalSystem.
struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string binaryPath;  // exactly as stored, quotes included
    uint32_t startType = kServiceDemandStart;
    uint32_t errorControl = kServiceErrorNormal;
    std::vector<std::string> dependencies;
};

class InstalledService {
  public:
    virtual ~InstalledService() = default;
    // Sets the unrestricted service SID type; 0 or the error code.
    virtual uint32_t setUnrestrictedSidType() = 0;
    // False when the status cannot be queried.
    virtual bool queryState(uint32_t& state) = 0;
    // Sends the stop control; the outcome is not reported.
    virtual void sendStop() = 0;
    // Marks the service for deletion; 0 or the error code.
    virtual uint32_t remove() = 0;
};

class ServiceControlManager {
  public:
    virtual ~ServiceControlManager() = default;
    // Null with the error code on failure (1073 when the service exists).
    virtual std::unique_ptr<InstalledService> create(const ServiceDefinition& definition,
                                                     uint32_t& error) = 0;
    virtual std::unique_ptr<InstalledService> open(const std::string& name, uint32_t& error) = 0;
};

// Reports the status of the running service to the service manager.
class ServiceStatusReporter {
  public:
    virtual ~ServiceStatusReporter() = default;
    virtual void report(const ServiceStatus& status) = 0;
};

// The system's service manager, as far as this service needs it.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // False on systems without a service manager of this kind.
    virtual bool available() const = 0;
    // Full path of the running executable; empty and the error code on failure.
    virtual std::string executablePath(uint32_t& error) = 0;
    // Opens the local service database with full access; null and the error code on failure.
    virtual std::unique_ptr<ServiceControlManager> connect(uint32_t& error) = 0;
    // Start type of a named service, read with connect and query-config access only; false when
    // the manager, the service or its configuration cannot be read.
    virtual bool queryStartType(const std::string& name, uint32_t& startType) = 0;
    // Hands the calling thread to the service manager, which runs serviceMain on a thread
    // of its own; returns 0 once the service has stopped, or the error code at once.
    virtual uint32_t runDispatcher(const std::string& name, std::function<void()> serviceMain) = 0;
    // Registers the control handler of the service being run; null on failure.
    virtual std::unique_ptr<ServiceStatusReporter> registerControlHandler(
        const std::string& name, std::function<void(uint32_t control)> handler) = 0;
    virtual void sleepMs(uint32_t ms) = 0;
};

ServiceManager& nativeServiceManager();

}  // namespace tarvo::platform
