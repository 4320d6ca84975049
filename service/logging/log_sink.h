#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/logger.h"
#include "tarvo/platform/clock.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/files.h"

namespace tarvo::tunnel {

// Level word of a (redacted) text, from words it contains.
const char* classifyLevel(std::string_view text);

struct LogSinkPorts {
    platform::Console& console;
    platform::FileSystem& files;
    platform::LocalClock& clock;
    const platform::PathStyle& paths;
};

// The service's one log sink: console lines in console mode, otherwise debugger lines and a
// file per local day in the directory the client sends. Off until the client switches it on.
class LogSink {
  public:
    static constexpr size_t kMaxPendingLines = 1000;
    static constexpr size_t kMaxHeldLines = 200;

    explicit LogSink(LogSinkPorts ports);

    // Escapes the text (log_escape.h), redacts it and writes it as one line to the sinks.
    void logMessage(std::string_view text);
    // For what start-up finds and undoes, which the log must show although it happens before
    // the client switches logging on: logged now when logging is on, otherwise held (at most
    // kMaxHeldLines) and logged when it is switched on.
    void logMessageHeld(std::string_view text);
    void setLogDirectory(std::string_view utf8Path);
    // Switching off drops the lines still waiting for a directory.
    void setLoggingEnabled(bool enabled);
    bool loggingEnabled() const { return enabled_.load(); }
    void setConsoleMode(bool on) { consoleMode_.store(on); }

    std::u16string logDirectory();
    size_t pendingLineCount();

  private:
    // Formats and stores one file line for an already escaped and redacted text.
    void writeLogFileLine(std::string_view redacted);
    // Both with mutex_ held.
    void appendToDailyFile(const std::vector<std::string>& lines);
    void createDirectoryChain(const std::u16string& path);

    LogSinkPorts ports_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> consoleMode_{false};
    std::mutex mutex_;
    std::u16string directory_;
    std::deque<std::string> pendingLines_;
    std::vector<std::string> heldLines_;
};

// The process's sink over the native ports, and the logger handed to every component.
LogSink& processLogSink();
void logMessage(const std::string& text);
Logger processLogger();

}  // namespace tarvo::tunnel
