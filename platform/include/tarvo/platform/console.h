#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvo::platform {

// Console control types, numbered as the Windows console numbers them.
inline constexpr uint32_t kCtrlC = 0;
inline constexpr uint32_t kCtrlBreak = 1;
inline constexpr uint32_t kCtrlClose = 2;
inline constexpr uint32_t kCtrlLogoff = 5;
inline constexpr uint32_t kCtrlShutdown = 6;

// Process output: standard output, the debugger channel and console control events.
class Console {
  public:
    virtual ~Console() = default;
    // Writes the bytes to standard output and flushes it.
    virtual void writeStdout(std::string_view bytes) = 0;
    // One line for an attached debugger.
    virtual void writeDebugger(std::string_view bytes) = 0;
    // Installs the handler for console control events (on Linux: SIGINT as Ctrl+C, SIGHUP
    // as close, SIGTERM as shutdown). The handler returns true when it handled the event.
    virtual bool setControlHandler(std::function<bool(uint32_t ctrlType)> handler) = 0;
};

Console& nativeConsole();

}  // namespace tarvo::platform
