#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tarvo/platform/console.h"

namespace tarvo::platform {

namespace {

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
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        if (watcher_started_) {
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
        std::thread([this, set] { watch(set); }).detach();
        watcher_started_ = true;
        return true;
    }

  private:
    void watch(sigset_t set) {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) {
                continue;
            }
            const uint32_t type = sig == SIGINT   ? kCtrlC
                                  : sig == SIGHUP ? kCtrlClose
                                                  : kCtrlShutdown;
            std::function<bool(uint32_t)> handler;
            {
                std::lock_guard lock(mutex_);
                handler = handler_;
            }
            if (!handler || !handler(type)) {
                // Unhandled: the default action, which ends the process.
                std::signal(sig, SIG_DFL);
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                std::raise(sig);
            }
        }
    }

    std::mutex mutex_;
    std::function<bool(uint32_t)> handler_;
    bool watcher_started_ = false;
};

}  // namespace

Console& nativeConsole() {
    static PosixConsole console;
    return console;
}

}  // namespace tarvo::platform
