/*
 * Turns each text into one log line: escapeForLog first, then redactSecrets, then either stdout in
 * console mode or the debugger plus a dated file line. File lines wait in a bounded pendingLines_
 * deque until setLogDirectory names a directory, which flushes them to the current day's file.
 * Held texts queue in heldLines_ while logging is off and are replayed by setLoggingEnabled(true).
 * mutex_ guards directory_, pendingLines_ and heldLines_, while enabled_ and consoleMode_ are
 * atomics read without it.
 */
#include "service/logging/log_sink.h"

#include <cstdio>

#include "service/logging/log_escape.h"
#include "service/logging/redact.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

namespace {

constexpr std::string_view kLinePrefix = "[tarvo-tunnel-svc] ";

// Builds "stamp [LEVEL] [TUNNELSVC] text\r\n"; the millisecond field is zero-padded, so 9 ms
// prints as ".009".
std::string formatFileLine(const platform::LocalTime& t, std::string_view redacted) {
    char stamp[48];  // 24 bytes for any real date; room for the widest field values
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, unsigned{t.millisecond});
    std::string line;
    line.reserve(64 + redacted.size());
    line += stamp;
    line += '[';
    // The level is chosen from the redacted text, so words that redaction hides cannot change it.
    line += classifyLevel(redacted);
    line += "] [TUNNELSVC] ";
    line += redacted;
    line += "\r\n";
    return line;
}

}  // namespace

// The first rule in table order wins, and the search is case-sensitive: "dropped after error" is
// ERROR, while "Failed" matches nothing and stays INFO.
const char* classifyLevel(std::string_view text) {
    struct Rule {
        std::string_view word;
        const char* level;
    };
    static constexpr Rule kRules[] = {
        {"fail", "ERROR"},   {"error", "ERROR"},  {"bad ", "ERROR"},
        {"warn", "WARNING"}, {"skip", "WARNING"}, {"drop", "WARNING"},
    };
    for (const auto& rule : kRules) {
        if (text.find(rule.word) != std::string_view::npos) {
            return rule.level;
        }
    }
    return "INFO";
}

LogSink::LogSink(LogSinkPorts ports) : ports_(ports) {}

void LogSink::logMessage(std::string_view text) {
    // While logging is off, text is dropped rather than held; only logMessageHeld keeps it.
    if (!enabled_.load()) {
        return;
    }
    // Every line is escaped here, once and before redaction, so that text from outside the
    // service (client fields, server messages) can never end its line or forge the next one,
    // while redaction still finds what sits next to an escape.
    const std::string redacted = redactSecrets(escapeForLog(text));
    std::string line;
    line.reserve(kLinePrefix.size() + redacted.size() + 1);
    line.append(kLinePrefix).append(redacted).push_back('\n');
    // Console mode writes only stdout and never reaches the file.
    if (consoleMode_.load()) {
        ports_.console.writeStdout(line);
        return;
    }
    ports_.console.writeDebugger(line);
    writeLogFileLine(redacted);
}

void LogSink::writeLogFileLine(std::string_view redacted) {
    if (!enabled_.load()) {
        return;
    }
    std::string line = formatFileLine(ports_.clock.now(), redacted);
    std::lock_guard lock(mutex_);
    if (!directory_.empty()) {
        appendToDailyFile({std::move(line)});
        return;
    }
    // At kMaxPendingLines the oldest waiting line is dropped, so the newest 1000 survive.
    if (pendingLines_.size() >= kMaxPendingLines) {
        pendingLines_.pop_front();
    }
    pendingLines_.push_back(std::move(line));
}

void LogSink::appendToDailyFile(const std::vector<std::string>& lines) {
    if (directory_.empty() || lines.empty()) {
        return;
    }
    // The file name comes from the time of appending, so pending lines flushed later go into that
    // day's file while keeping their own stamps.
    const platform::LocalTime t = ports_.clock.now();
    char name[64];
    std::snprintf(name, sizeof name, "tarvo-tunnel-%04u%02u%02u.txt", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day});
    std::u16string path = directory_;
    path += ports_.paths.separator;
    path += platform::utf8ToUtf16(name);

    uint32_t error = 0;
    auto file = ports_.files.openAppend(path, error);
    // A failed open may mean the directory was removed, so the chain is recreated and the open
    // retried once.
    if (!file) {
        createDirectoryChain(directory_);
        file = ports_.files.openAppend(path, error);
        if (!file) {
            return;  // lost; the next line tries again
        }
    }
    for (const auto& line : lines) {
        file->write(line);
    }
}

void LogSink::createDirectoryChain(const std::u16string& path) {
    uint32_t ignored = 0;
    // Skip the root: a drive root such as C:\ on Windows, the leading "/" on POSIX systems (where
    // skipping three would miss a one-character first directory such as /q).
    const size_t first = ports_.paths.backslashSeparates ? 3 : 1;
    // For C:\a\b the drive's backslash at index 2 is skipped, C:\a is created at the next
    // separator, and the full path is created after the loop.
    for (size_t i = first; i < path.size(); ++i) {
        if (ports_.paths.isSeparator(path[i])) {
            ports_.files.createDirectory(path.substr(0, i), ignored);
        }
    }
    ports_.files.createDirectory(path, ignored);
}

void LogSink::setLogDirectory(std::string_view utf8Path) {
    if (utf8Path.empty()) {
        return;
    }
    std::u16string dir = platform::utf8ToUtf16(utf8Path);
    if (dir.empty()) {
        return;
    }
    // Separators are unified and trailing ones removed so that "C:/logs/" and "C:\logs" compare
    // equal below.
    for (auto& c : dir) {
        if (ports_.paths.isSeparator(c)) {
            c = ports_.paths.separator;
        }
    }
    while (!dir.empty() && dir.back() == ports_.paths.separator) {
        dir.pop_back();
    }
    if (dir.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (dir == directory_) {
        return;
    }
    directory_ = std::move(dir);
    createDirectoryChain(directory_);
    // Flushing under the same lock keeps new lines from interleaving ahead of the pending ones.
    if (!pendingLines_.empty()) {
        appendToDailyFile({pendingLines_.begin(), pendingLines_.end()});
        pendingLines_.clear();
    }
}

void LogSink::logMessageHeld(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        // Checking under mutex_ means a text either lands in heldLines_ before setLoggingEnabled
        // swaps them out, or sees logging on; beyond kMaxHeldLines texts are dropped.
        if (!enabled_.load()) {
            if (heldLines_.size() < kMaxHeldLines) {
                heldLines_.emplace_back(text);
            }
            return;
        }
    }
    logMessage(text);
}

void LogSink::setLoggingEnabled(bool enabled) {
    // The flag is set before the swap, so no held text slips in after the replay.
    enabled_.exchange(enabled);
    if (!enabled) {
        std::lock_guard lock(mutex_);
        // Held texts survive switching off; only file lines waiting for a directory are dropped.
        pendingLines_.clear();
        return;
    }
    std::vector<std::string> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(heldLines_);
    }
    // Replayed outside the lock because logMessage takes mutex_ again and std::mutex is not
    // recursive.
    for (const auto& line : held) {
        logMessage(line);
    }
}

std::u16string LogSink::logDirectory() {
    std::lock_guard lock(mutex_);
    return directory_;
}

size_t LogSink::pendingLineCount() {
    std::lock_guard lock(mutex_);
    return pendingLines_.size();
}

LogSink& processLogSink() {
    // A function-local static, built on the first call with the native ports.
    static LogSink sink(LogSinkPorts{platform::nativeConsole(), platform::nativeFileSystem(),
                                     platform::systemLocalClock(), platform::nativePathStyle()});
    return sink;
}

void logMessage(const std::string& text) {
    processLogSink().logMessage(text);
}

Logger processLogger() {
    return [](const std::string& text) { logMessage(text); };
}

}  // namespace tarvo::tunnel
