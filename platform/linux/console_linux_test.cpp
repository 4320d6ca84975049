#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "tarvo/platform/console.h"

namespace tarvo::platform {
namespace {

std::atomic<int> g_calls{0};
std::atomic<bool> g_handlerStateGone{false};

// What a handler holds (the service's stop state): it says when it is destroyed.
struct HandlerState {
    ~HandlerState() { g_handlerStateGone = true; }
};

// Registered before the console exists, so it runs after the console's static object has been
// destroyed: a signal now, as a launcher that signals both the process and its group sends a
// second one, is taken by the console's thread while the process ends.
void signalWhileTheProcessEnds() {
    kill(getpid(), SIGINT);
    for (int i = 0; i < 1000 && g_calls.load() == 0; ++i) {
        usleep(10000);
    }
    _exit(g_calls.load() == 1 ? 0 : 3);
}

TEST(PosixConsoleDeathTest, ASignalWhileTheProcessEndsFindsItsHandlerWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(signalWhileTheProcessEnds);
            auto state = std::make_shared<HandlerState>();
            nativeConsole().setControlHandler([state](uint32_t type) {
                g_calls += type == kCtrlC && !g_handlerStateGone ? 1 : 100;
                return true;
            });
            state.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvo::platform
