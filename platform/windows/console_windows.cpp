#include <cstdio>
#include <mutex>
#include <string>

#include "tarvo/platform/console.h"
#include "win.h"

namespace tarvo::platform {

namespace {

std::mutex g_handlerMutex;
std::function<bool(uint32_t)> g_handler;

BOOL WINAPI dispatchCtrl(DWORD type) {
    std::function<bool(uint32_t)> handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_handler;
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
            std::lock_guard lock(g_handlerMutex);
            g_handler = std::move(handler);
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
