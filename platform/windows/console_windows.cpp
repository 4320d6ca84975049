#include <cstdio>
#include <mutex>
#include <string>

#include "tarvo/platform/console.h"
#include "win.h"

namespace tarvo::platform {

namespace {

// The system calls the handler on a thread of its own, also while main returns and static
// objects are destroyed: what it reaches is never destroyed.
struct Registered {
    std::mutex mutex;
    std::function<bool(uint32_t)> handler;
};
Registered& handlerSlot() {
    static auto* const r = new Registered;
    return *r;
}

BOOL WINAPI dispatchCtrl(DWORD type) {
    std::function<bool(uint32_t)> handler;
    {
        std::lock_guard lock(handlerSlot().mutex);
        handler = handlerSlot().handler;
    }
    return handler && handler(type) ? TRUE : FALSE;
}

class Win32Console final : public Console {
  public:
    void writeStdout(std::string_view bytes) override {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

    void writeDebugger(std::string_view bytes) override {
        const std::string line(bytes);
        OutputDebugStringA(line.c_str());
    }

    bool setControlHandler(std::function<bool(uint32_t)> handler) override {
        {
            std::lock_guard lock(handlerSlot().mutex);
            handlerSlot().handler = std::move(handler);
        }
        std::call_once(registered_, [this] { ok_ = SetConsoleCtrlHandler(dispatchCtrl, TRUE); });
        return ok_;
    }

  private:
    std::once_flag registered_;
    bool ok_ = false;
};

}  // namespace

Console& nativeConsole() {
    static Win32Console console;
    return console;
}

}  // namespace tarvo::platform
