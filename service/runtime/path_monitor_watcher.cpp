/*
 * Adapts PathMonitor to the orchestrator's PathWatcher: the watcher owns the IP stack, the monitor
 * reads it by reference, and each physical path snapshot becomes a PathReport of its description
 * and baseline sequence. makeNativePathWatcher builds one over the system IP stack with the
 * default steady clock.
 */
#include "service/runtime/path_monitor_watcher.h"

#include <utility>

namespace tarvo::tunnel {

PathMonitorWatcher::PathMonitorWatcher(std::unique_ptr<platform::IpStack> stack, Logger logger,
                                       std::function<void(const PathReport&)> onPathChanged,
                                       std::shared_ptr<PathMonitorClock> clock)
    : stack_(std::move(stack)),
      monitor_(
          std::move(logger), *stack_,
          [onPathChanged = std::move(onPathChanged)](const PhysicalPathSnapshot& snapshot) {
              // An empty callback drops snapshots instead of calling an empty std::function, which
              // would throw.
              if (onPathChanged) {
                  onPathChanged(PathReport{snapshot.description, snapshot.baselineSequence});
              }
          },
          std::move(clock)) {}

std::unique_ptr<PathWatcher> makeNativePathWatcher(
    Logger logger, std::function<void(const PathReport&)> onPathChanged) {
    auto stack = platform::createNativeIpStack(logger);
    return std::make_unique<PathMonitorWatcher>(std::move(stack), std::move(logger),
                                                std::move(onPathChanged));
}

}  // namespace tarvo::tunnel
