#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tarvo/platform/console.h"

namespace tarvo::platform {

namespace {

// Signals are taken on a thread of its own, which runs on while main returns and static objects
// are destroyed; a launcher that signals both the process and its group (timeout does) sends a
// second one just then. So what that thread reaches is never destroyed.
struct Watched {
    std::mutex mutex;
    std::function<bool(uint32_t)> handler;
    bool started = false;
};
Watched& watched() {
    static auto* const w = new Watched;
    return *w;
}

void watch(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        const uint32_t type = sig == SIGINT ? kCtrlC : sig == SIGHUP ? kCtrlClose : kCtrlShutdown;
        std::function<bool(uint32_t)> handler;
        {
            std::lock_guard lock(watched().mutex);
            handler = watched().handler;
        }
        if (!handler || !handler(type)) {
            // Unhandled: the default action, which ends the process.
            std::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            std::raise(sig);
        }
    }
}

class PosixConsole final : public Console {
  public:
    // A reader that goes away (`--console | head -1`) must cost lines, not the process and
    // its teardown: writes to a closed pipe then fail with EPIPE instead of raising SIGPIPE.
    PosixConsole() { std::signal(SIGPIPE, SIG_IGN); }

    void writeStdout(std::string_view bytes) override {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

    // Linux has no debugger output channel; a service never runs headless here.
    void writeDebugger(std::string_view) override {}

    bool setControlHandler(std::function<bool(uint32_t)> handler) override {
        Watched& w = watched();
        std::lock_guard lock(w.mutex);
        w.handler = std::move(handler);
        if (w.started) {
            return true;
        }
        // Signals are taken synchronously by one watcher thread, so the handler may lock and
        // notify freely. Threads created later inherit the blocked mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
            return false;
        }
        std::thread([set] { watch(set); }).detach();
        w.started = true;
        return true;
    }
};

}  // namespace

Console& nativeConsole() {
    static PosixConsole console;
    return console;
}

}  // namespace tarvo::platform
