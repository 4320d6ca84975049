#pragma once

#include <functional>
#include <memory>

#include "service/logging/logger.h"
#include "service/orchestrator/tunnel_parts.h"
#include "service/pathmon/path_monitor.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::tunnel {

// The physical path monitor as the orchestrator sees it. Owns the IP stack the monitor reads.
class PathMonitorWatcher final : public PathWatcher {
  public:
    PathMonitorWatcher(std::unique_ptr<platform::IpStack> stack, Logger logger,
                       std::function<void(const PathReport&)> onPathChanged,
                       std::shared_ptr<PathMonitorClock> clock = steadyPathMonitorClock());

    bool start() override { return monitor_.start(); }
    void stop() override { monitor_.stop(); }
    uint64_t baselineSequence() override { return monitor_.baselineSequence(); }
    void setExcludedInterface(platform::Luid luid) override { monitor_.setExcludedInterface(luid); }
    void clearExcludedInterface() override { monitor_.clearExcludedInterface(); }

  private:
    std::unique_ptr<platform::IpStack> stack_;  // outlives monitor_, declared first
    PathMonitor monitor_;
};

// A PathWatcherFactory over the system's IP stack.
std::unique_ptr<PathWatcher> makeNativePathWatcher(
    Logger logger, std::function<void(const PathReport&)> onPathChanged);

}  // namespace tarvo::tunnel
