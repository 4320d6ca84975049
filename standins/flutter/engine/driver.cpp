/*
 * Runs the test driver, a process-wide singleton that tails a command file on a reader thread and
 * appends results to a log file. start() launches the reader for one engine; readLoop() polls the
 * file every 20 ms from a remembered byte offset, splits off complete lines and hands each to
 * execute(), which posts calls and frames to the engine's UI thread. Replies come back through a
 * callback that removes the call from unanswered_ and logs it, and stop() joins the reader, then
 * reports what is still unanswered. mutex_ guards paths, reader state, callbacks and unanswered_,
 * while logMutex_ guards only the log file.
 */
#include "driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "engine.h"
#include "hex.h"

namespace tarvo::flutter_standin {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// An unset variable reads as empty, which turns that half of the driver off.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

// Example: "/tmp/a/b" becomes "Z:\tmp\a\b" on Windows; relative and empty paths pass through
// unchanged, and non-Windows builds never rewrite.
std::string hostPath(const std::string& path) {
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') {
        std::string windowsPath = "Z:" + path;
        for (char& c : windowsPath) {
            if (c == '/') {
                c = '\\';
            }
        }
        return windowsPath;
    }
#endif
    return path;
}

Driver& Driver::instance() {
    // Function-local static: built on first use, with thread-safe initialisation, and destroyed at
    // process exit.
    static Driver driver;
    return driver;
}

Driver::Driver() {
    // Runs from the constructor, so environment values apply before any engine starts; a later
    // configure() replaces them.
    configure(environment("TARVO_FLUTTER_DRIVER"), environment("TARVO_FLUTTER_DRIVER_LOG"));
}

Driver::~Driver() {
    // Only at process exit, when the system may already have ended the reader.
    if (reader_.joinable()) {
        reader_.detach();
    }
    if (logFile_) {
        std::fclose(logFile_);
    }
}

void Driver::configure(const std::string& commandPath, const std::string& logPath) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A running reader keeps the copy of the path it took when it began, so a new command path
        // only takes effect at the next start().
        commandPath_ = hostPath(commandPath);
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    // Closing here makes the next log() reopen at the new path; with an empty logPath_ the file
    // stays closed.
    if (logFile_) {
        std::fclose(logFile_);
        logFile_ = nullptr;
    }
    logPath_ = hostPath(logPath);
}

void Driver::log(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    if (logPath_.empty()) {
        return;
    }
    if (!logFile_) {
        // Opened lazily in append mode, so existing content is kept.
        logFile_ = std::fopen(logPath_.c_str(), "ab");
        if (!logFile_) {
            return;
        }
    }
    std::fputs(line.c_str(), logFile_);
    std::fputc('\n', logFile_);
    // Readers tail the file while the process runs.
    std::fflush(logFile_);
}

void Driver::start(FlutterDesktopEngine* engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one reader at a time: while one engine's reader is registered, start() for another
    // engine is ignored; an empty command path keeps the driver off.
    if (commandPath_.empty() || readerEngine_) {
        return;
    }
    if (reader_.joinable()) {
        reader_.join();  // a finished reader of an earlier engine
    }
    readerEngine_ = engine;
    stopReader_ = false;
    // The reader captures engine by value, so it keeps using that engine whatever later happens to
    // readerEngine_.
    reader_ = std::thread([this, engine] { readLoop(engine); });
}

void Driver::stop(FlutterDesktopEngine* engine) {
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the engine that started the reader can stop it; a call for any other engine, or a
        // second stop, returns without touching unanswered_.
        if (readerEngine_ != engine) {
            return;
        }
        stopReader_ = true;
        readerEngine_ = nullptr;
        // The thread is moved out under the lock but joined after releasing it, because readLoop
        // locks mutex_ itself and a join under the lock would deadlock.
        reader = std::move(reader_);
    }
    // Wakes the reader out of its 20 ms wait so that shutdown does not sit out the poll timeout.
    wake_.notify_all();
    if (reader.joinable()) {
        reader.join();
    }
    // The engine goes: calls still waiting now never get their reply.
    reportUnanswered();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared after reporting, so the next engine starts with no leftover calls.
    unanswered_.clear();
}

void Driver::readLoop(FlutterDesktopEngine* engine) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = commandPath_;
    }
#if !defined(_WIN32)
    engine->adoptDriverThread(std::this_thread::get_id());
#endif
    log("ready");
    // offset counts bytes already consumed, so each pass reads only what was appended since;
    // partial carries a trailing line that has no newline yet into the next pass.
    long offset = 0;
    std::string partial;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopReader_) {
        // File reads and execute() run without mutex_, because execute() and the reply callbacks
        // lock it themselves.
        lock.unlock();
        // Reopened on every pass: the writer appends from another process (or from Linux).
        if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
            // A failed seek skips this pass's read and leaves offset unchanged, so the next pass
            // tries again.
            if (std::fseek(file, offset, SEEK_SET) == 0) {
                char buffer[4096];
                size_t got;
                while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
                    partial.append(buffer, got);
                    offset += static_cast<long>(got);
                }
            }
            std::fclose(file);
        }
        size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, newline);
            partial.erase(0, newline + 1);
            // Drops a trailing CR so that CRLF-terminated lines give the same commands.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            execute(engine, line);
        }
        lock.lock();
        // Sleeps up to 20 ms, or less when stop() sets stopReader_ and notifies.
        wake_.wait_for(lock, kPollInterval, [this] { return stopReader_; });
    }
}

void Driver::execute(FlutterDesktopEngine* engine, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    // Blank lines and lines whose first word starts with # are ignored without a log line.
    if (command.empty() || command[0] == '#') {
        return;
    }
    if (command == "call") {
        std::string id, channel, hex, extra;
        // Exactly three words are expected: a fourth word lands in extra and marks the line
        // malformed, and so does hex that fromHex rejects, as in "call a4 tarvo/deep_link zz".
        words >> id >> channel >> hex >> extra;
        auto message = fromHex(hex);
        if (id.empty() || channel.empty() || !message || !extra.empty()) {
            log("error malformed call: " + line);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before posting, so a reply always finds its entry; a repeated id and
            // channel pair is recorded twice, and each reply removes one.
            unanswered_.emplace_back(id, channel);
        }
        // The bytes are moved into the mutable lambda so that deliver() can take them by move.
        engine->postToUiThread([engine, id, channel, bytes = std::move(*message), this]() mutable {
            engine->deliver(channel, std::move(bytes),
                            [id, channel, this](const uint8_t* data, size_t size) {
                                {
                                    std::lock_guard<std::mutex> lock(mutex_);
                                    auto found = std::find(unanswered_.begin(), unanswered_.end(),
                                                           std::make_pair(id, channel));
                                    if (found != unanswered_.end()) {
                                        unanswered_.erase(found);
                                    }
                                }
                                // Logged after the lock is released; an empty reply logs as "reply
                                // <id> " with a trailing space.
                                log("reply " + id + " " + toHex(data, size));
                            });
        });
    } else if (command == "pending") {
        // pending-end follows the list so that a log reader knows it is complete, even when it is
        // empty.
        reportUnanswered();
        log("pending-end");
    } else if (command == "frame") {
        engine->postToUiThread([engine] { engine->frameDrawn(); });
    } else if (command == "mark") {
        std::string rest;
        std::getline(words, rest);
        // Leading spaces after "mark" are dropped: "mark done" logs "mark done", and a bare "mark"
        // logs "mark ".
        size_t start = rest.find_first_not_of(' ');
        log("mark " + (start == std::string::npos ? std::string() : rest.substr(start)));
    } else if (command == "close") {
        std::function<void(FlutterDesktopEngine*)> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied under the lock and run without it, so the action may call back into the
            // driver.
            action = closeAction_;
        }
        if (action) {
            action(engine);
        } else {
            log("error close: no window");
        }
    } else {
        log("error unknown command: " + line);
    }
}

void Driver::reportUnanswered() {
    std::vector<std::pair<std::string, std::string>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and logged outside it, in the order the calls were made.
        calls = unanswered_;
    }
    for (const auto& [id, channel] : calls) {
        log("unanswered " + id + " " + channel);
    }
}

void Driver::setCloseAction(std::function<void(FlutterDesktopEngine*)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeAction_ = std::move(action);
}

void Driver::setOutboundObserver(TarvoFlutterDriverOutbound observer, void* userData) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
    observerData_ = userData;
}

void Driver::outbound(const std::string& channel, const uint8_t* message, size_t size) {
    // Every outbound message is logged, whether or not an observer is set.
    log("send " + channel + " " + toHex(message, size));
    TarvoFlutterDriverOutbound observer;
    void* userData;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The observer and its data are read together under the lock and called outside it, so the
        // observer may call back into the driver.
        observer = observer_;
        userData = observerData_;
    }
    if (observer) {
        observer(channel.c_str(), message, size, userData);
    }
}

}  // namespace tarvo::flutter_standin
