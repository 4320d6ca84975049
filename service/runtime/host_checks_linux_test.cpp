// The hardening over the real Linux port, in a forked child so that the test process keeps its
// capabilities. Needs a process that holds more than cap_net_admin (root here).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/runtime/host_checks.h"
#include "tarvo/platform/process_host.h"

namespace tarvo::tunnel {
namespace {

// Keeps, in file order, only the capability-set lines and the NoNewPrivs line of a /proc status
// file, each ending in a newline, so the state of two threads can be compared as plain strings.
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

// Counts the set bits of this process's bounding set. substr(7) skips "CapBnd:", and stoull parses
// the hex that follows the tab. Returns 0 if the line is absent.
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
    // The worker publishes its thread id and then waits for release, so it exists throughout the
    // hardening and its /proc entry can be read afterward.
    std::thread worker([&] {
        std::unique_lock lock(m);
        workerTid = gettid();
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        // The main thread waits until the id is set, so the worker surely exists before the
        // hardening starts.
        cv.wait(lock, [&] { return workerTid != 0; });
    }
    std::string out;
    const Logger logger = [&](const std::string& text) { out += text + "\n"; };
    hardenPrivileges(platform::nativeProcessHost(), logger);
    // The second call finds nothing left to drop, which the test expects as the third log line.
    hardenPrivileges(platform::nativeProcessHost(), logger);
    out += "main\n" + capabilityLines("/proc/self/status");
    // Reading the worker's own task status shows whether the hardening reached a thread other than
    // the caller.
    out += "worker\n" + capabilityLines("/proc/self/task/" + std::to_string(workerTid) + "/status");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    worker.join();
    return out;
}

// Runs `body` in a forked child and returns what it wrote; the child must exit 0.
std::string inChild(const std::function<std::string()>& body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    // The child runs the body, writes its text to the pipe and exits 1 on a short write. _exit
    // ends it without running exit handlers.
    if (child == 0) {
        close(fds[0]);
        const std::string out = body();
        const ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads until end of file, which comes once the child exits, because the parent has already
    // closed its own copy of the write end.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // Any nonzero exit, such as one from a short write, fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

bool canHarden() {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's own thread blocks every signal, so it keeps its capabilities and the
    // hardening reports the failure.
    return false;
#endif
    // At least two capabilities ensure there is something to drop besides the kept one, and the
    // effective user must be root.
    return boundingCount() >= 2 && geteuid() == 0;
}

TEST(HostChecksLinux, EveryThreadKeepsNetAdminAloneAndTheLogSaysSo) {
    if (!canHarden()) {
        GTEST_SKIP() << "needs root with more than one capability, and no thread sanitizer";
    }
    const int held = boundingCount();
    // Running in a child lets this process keep its capabilities for any later tests.
    const std::string out = inChild(hardenInChild);

    // After hardening, a single bit remains in the permitted, effective and bounding sets; the
    // inheritable and ambient sets are empty and NoNewPrivs is set.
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
    // Every bounding capability except the kept one counts as dropped, hence held - 1.
    EXPECT_EQ(dropped, "privileges: dropped " + std::to_string(held - 1) +
                           " privilege(s), kept cap_net_admin");
    EXPECT_TRUE(removed.starts_with("privileges: removed = cap_chown, cap_dac_override, "))
        << removed;
    EXPECT_EQ(removed.find("cap_net_admin"), std::string::npos) << removed;
    EXPECT_EQ(nothing, "privileges: nothing to drop");
    // The main thread and the worker must show identical sets.
    EXPECT_EQ(out.substr(out.find("main\n")), "main\n" + sets + "worker\n" + sets);
}

// A thread that cannot take the signal (it blocks every one) keeps what it holds, and nothing
// can be taken back from the others: the line says exactly which threads were hardened, and
// /proc agrees with it.
TEST(HostChecksLinux, APartialHardeningSaysHowFarItWent) {
    if (!canHarden()) {
        GTEST_SKIP() << "needs root with more than one capability, and no thread sanitizer";
    }
    const std::string out = inChild([] {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        pid_t blockerTid = 0;
        std::thread blocker([&] {
            sigset_t all;
            sigfillset(&all);
            // The blocker blocks every signal before publishing its id, so it stays blocked
            // throughout the hardening.
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::unique_lock lock(m);
            blockerTid = gettid();
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return blockerTid != 0; });
        }
        // Taken before the hardening so the blocker's later state can be compared with it.
        const std::string before = capabilityLines("/proc/self/status");
        std::string result;
        hardenPrivileges(platform::nativeProcessHost(),
                         [&](const std::string& text) { result += text + "\n"; });
        result += "tid " + std::to_string(blockerTid) + "\n";
        result += "blocker as before: " +
                  std::to_string(capabilityLines("/proc/self/task/" + std::to_string(blockerTid) +
                                                 "/status") == before) +
                  "\n";
        result += "main\n" + capabilityLines("/proc/self/status");
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        blocker.join();
        return result;
    });
    // Extracts the id text that sits between "tid " and the next newline.
    const std::string tid =
        out.substr(out.find("tid ") + 4, out.find('\n', out.find("tid ")) - out.find("tid ") - 4);
    // The failure line must name exactly the blocker's id and report 1 of 2 threads done.
    EXPECT_EQ(out.substr(0, out.find("tid ")),
              "privileges: AdjustTokenPrivileges failed err=31; applied to 1 of 2 threads, not to "
              "thread(s) " +
                  tid + "\n");
    EXPECT_NE(out.find("blocker as before: 1\n"), std::string::npos) << out;
    // The main thread is hardened even though the call as a whole failed.
    EXPECT_NE(out.find("main\nCapInh:\t0000000000000000\nCapPrm:\t0000000000001000\n"
                       "CapEff:\t0000000000001000\nCapBnd:\t0000000000001000\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace tarvo::tunnel
