// The hardening over the real Linux port, in a forked child so that the test process keeps its
// capabilities. Needs a process that holds more than cap_net_admin (root here).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/runtime/host_checks.h"
#include "tarvo/platform/process_host.h"

namespace tarvo::tunnel {
namespace {

std::string capabilityLines(const std::string& statusPath) {
    std::ifstream in(statusPath);
    std::string line, out;
    while (std::getline(in, line)) {
        for (const char* key :
             {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
            if (line.starts_with(key)) {
                out += line + "\n";
            }
        }
    }
    return out;
}

int boundingCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("CapBnd:")) {
            return __builtin_popcountll(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return 0;
}

// Runs in the child: a thread that exists before the hardening, the hardening twice, then what
// both threads hold.
std::string hardenInChild() {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    pid_t workerTid = 0;
    std::thread worker([&] {
        std::unique_lock lock(m);
        workerTid = gettid();
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return workerTid != 0; });
    }
    std::string out;
    const Logger logger = [&](const std::string& text) { out += text + "\n"; };
    hardenPrivileges(platform::nativeProcessHost(), logger);
    hardenPrivileges(platform::nativeProcessHost(), logger);
    out += "main\n" + capabilityLines("/proc/self/status");
    out += "worker\n" + capabilityLines("/proc/self/task/" + std::to_string(workerTid) + "/status");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    worker.join();
    return out;
}

TEST(HostChecksLinux, EveryThreadKeepsNetAdminAloneAndTheLogSaysSo) {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's own thread blocks every signal, so it keeps its capabilities and the
    // hardening reports the failure.
    GTEST_SKIP() << "the thread sanitizer's thread cannot be hardened";
#endif
    const int held = boundingCount();
    if (held < 2 || geteuid() != 0) {
        GTEST_SKIP() << "needs root with more than one capability";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        const std::string out = hardenInChild();
        const ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string sets =
        "CapInh:\t0000000000000000\n"
        "CapPrm:\t0000000000001000\n"
        "CapEff:\t0000000000001000\n"
        "CapBnd:\t0000000000001000\n"
        "CapAmb:\t0000000000000000\n"
        "NoNewPrivs:\t1\n";
    std::istringstream lines(out);
    std::string dropped, removed, nothing;
    std::getline(lines, dropped);
    std::getline(lines, removed);
    std::getline(lines, nothing);
    EXPECT_EQ(dropped, "privileges: dropped " + std::to_string(held - 1) +
                           " privilege(s), kept cap_net_admin");
    EXPECT_TRUE(removed.starts_with("privileges: removed = cap_chown, cap_dac_override, "))
        << removed;
    EXPECT_EQ(removed.find("cap_net_admin"), std::string::npos) << removed;
    EXPECT_EQ(nothing, "privileges: nothing to drop");
    EXPECT_EQ(out.substr(out.find("main\n")), "main\n" + sets + "worker\n" + sets);
}

}  // namespace
}  // namespace tarvo::tunnel
