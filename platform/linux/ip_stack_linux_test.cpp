#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ip_stack_linux.h"

namespace tarvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(LinuxIpStackErrors, ErrnoBecomesAWindowsCode) {
    struct Case {
        int error;
        uint32_t code;
    };
    for (const auto& c : {Case{0, 0},         Case{ENOENT, 1168},      Case{-ENOENT, 1168},
                          Case{ENODEV, 1168}, Case{ESRCH, 1168},       Case{EADDRNOTAVAIL, 1168},
                          Case{EEXIST, 5010}, Case{EACCES, 5},         Case{EPERM, 5},
                          Case{EROFS, 5},     Case{EINVAL, 87},        Case{ENOMEM, 8},
                          Case{ENOBUFS, 8},   Case{EMFILE, 4},         Case{EBUSY, 170},
                          Case{EAGAIN, 1237}, Case{EINTR, 995},        Case{EBADF, 6},
                          Case{EIO, 1117},    Case{EOPNOTSUPP, 50},    Case{ENETUNREACH, 1231},
                          Case{ENOSPC, 31},   Case{EHOSTUNREACH, 1232}}) {
        EXPECT_EQ(netlink::errnoToWindows(c.error), c.code) << "errno " << c.error;
    }
}

TEST(LinuxIpStackErrors, LibnlErrorBecomesAWindowsCode) {
    struct Case {
        int error;
        uint32_t code;
    };
    for (const auto& c :
         {Case{0, 0}, Case{-NLE_OBJ_NOTFOUND, 1168}, Case{-NLE_NOADDR, 1168},
          Case{-NLE_NODEV, 1168}, Case{-NLE_EXIST, 5010}, Case{-NLE_PERM, 5},
          Case{-NLE_NOACCESS, 5}, Case{-NLE_INVAL, 87}, Case{-NLE_RANGE, 87}, Case{-NLE_NOMEM, 8},
          Case{-NLE_OPNOTSUPP, 50}, Case{-NLE_BUSY, 170}, Case{-NLE_AGAIN, 1237},
          Case{-NLE_DUMP_INTR, 1237}, Case{-NLE_INTR, 995}, Case{-NLE_BAD_SOCK, 6},
          Case{NLE_BAD_SOCK, 6}, Case{-NLE_FAILURE, 31}, Case{-NLE_MSG_TRUNC, 31}}) {
        EXPECT_EQ(netlink::nlErrorToWindows(c.error), c.code) << "libnl error " << c.error;
    }
}

// Collects what a watch reports from its own thread.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    int handlerCalls = 0;
    std::vector<std::string> lines;

    // Bounded, so that a watch that went quiet fails the test instead of hanging it.
    bool waitForCalls(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return handlerCalls >= n; });
    }
};

// A wait that fails must neither end the watch silently nor leave it blind: one line names the
// failure, and the handler is told after each pause, since a change may have gone unseen.
TEST(LinuxChangeWatch, KeepsServingWhenWaitingFails) {
    struct Case {
        const char* name;
        int failures;  // -1: every wait fails
        bool invalid;  // poll succeeds but reports the socket invalid
        const char* line;
    };
    for (const auto& c : {Case{"poll fails three times", 3, false,
                               "pathmon: waiting for route changes failed err=8; retrying"},
                          Case{"poll always fails", -1, false,
                               "pathmon: waiting for route changes failed err=8; retrying"},
                          Case{"socket reported invalid", -1, true,
                               "pathmon: waiting for route changes failed err=6; retrying"}}) {
        SCOPED_TRACE(c.name);
        Reports reports;
        std::atomic<int> polls{0};
        auto poll = [&](pollfd* fds, nfds_t count, int timeoutMs) {
            if (c.failures < 0 || polls++ < c.failures) {
                if (c.invalid) {
                    fds[0].revents = POLLNVAL;
                    return 1;
                }
                errno = ENOMEM;
                return -1;
            }
            return ::poll(fds, count, timeoutMs);
        };
        std::unique_ptr<ChangeRegistration> watch;
        ASSERT_EQ(netlink::watchChanges(
                      RTNLGRP_IPV4_ROUTE, "route",
                      [&] {
                          std::lock_guard lock(reports.mutex);
                          ++reports.handlerCalls;
                          reports.changed.notify_all();
                      },
                      [&](const std::string& line) {
                          std::lock_guard lock(reports.mutex);
                          reports.lines.push_back(line);
                      },
                      watch, poll, 10ms),
                  0u);
        ASSERT_TRUE(reports.waitForCalls(3));
        watch.reset();  // must end the thread even while every wait fails
        EXPECT_EQ(reports.lines, std::vector<std::string>{c.line});
    }
}

// Restores the process's default thread attributes when the test ends.
struct DefaultThreadStack {
    pthread_attr_t saved;
    DefaultThreadStack() { pthread_getattr_default_np(&saved); }
    ~DefaultThreadStack() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
};

TEST(LinuxChangeWatch, ThreadThatCannotStartFailsTheCallWithoutThrowing) {
    DefaultThreadStack restore;
    // A default stack larger than the address space: every new thread fails to start.
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 48), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        pthread_join(probe, nullptr);
        GTEST_SKIP() << "threads still start here; nothing to test";
    }

    auto stack = createNativeIpStack();
    std::unique_ptr<ChangeRegistration> watch;
    uint32_t code = 0;
    EXPECT_NO_THROW(code = stack->notifyRouteChanges([] {}, watch));
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(watch, nullptr);
}

}  // namespace
}  // namespace tarvo::platform
