#include "service/runtime/path_monitor_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvo/platform/sim/sim_ip_stack.h"

namespace tarvo::tunnel {
namespace {

using namespace std::chrono_literals;

// The orchestrator's view of the monitor, over the in-memory stack and the real clock: a
// report carries the description and the sequence it was computed under, and each exclusion
// change moves the sequence past it.
TEST(PathMonitorWatcher, ReportsDescriptionAndBaselineSequence) {
    auto owned = std::make_unique<platform::sim::SimIpStack>();
    auto& stack = *owned;
    stack.addInterface(1, 3);
    stack.addInterface(2, 5);
    stack.addRoute(1, "0.0.0.0", 0, "192.168.1.1", 25);

    std::mutex mutex;
    std::vector<PathReport> reports;
    PathMonitorWatcher watcher(std::move(owned), {}, [&](const PathReport& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });
    ASSERT_TRUE(watcher.start());

    // The worker's first resync may still be running: wait for it before changing anything.
    for (int i = 0; i < 5000 && watcher.baselineSequence() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(watcher.baselineSequence(), 1u);
    stack.addRoute(2, "0.0.0.0", 0, "10.0.0.1", 5);
    const auto reported = [&] {
        std::lock_guard lock(mutex);
        return reports;
    };
    for (int i = 0; i < 5000 && reported().empty(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].description, "if=5 gw=10.0.0.1 mtu=1500");
    EXPECT_EQ(reported()[0].sequence, 1u);

    watcher.setExcludedInterface(platform::Luid{2});
    EXPECT_EQ(watcher.baselineSequence(), 2u);
    watcher.clearExcludedInterface();
    EXPECT_EQ(watcher.baselineSequence(), 3u);
    watcher.stop();
}

}  // namespace
}  // namespace tarvo::tunnel
