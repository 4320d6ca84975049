#pragma once

// The test driver: plays the UI's side of the channels for tests. Off unless configured (by the
// environment variables TARVO_FLUTTER_DRIVER and TARVO_FLUTTER_DRIVER_LOG, or by configure()).
// Commands are lines appended to the command file; results are lines appended to the log.

#include <flutter_test_driver.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct FlutterDesktopEngine;

namespace tarvo::flutter_standin {

class Driver {
  public:
    static Driver& instance();

    // Empty paths turn that half off. Replaces what the environment said.
    void configure(const std::string& commandPath, const std::string& logPath);

    // Appends one line to the log (nothing when there is no log).
    void log(const std::string& line);

    // Starts reading commands for `engine` (once it can take them: after its first frame).
    void start(FlutterDesktopEngine* engine);
    // Stops reading for `engine` and waits for the reader to finish.
    void stop(FlutterDesktopEngine* engine);

    // Runs one command line for `engine`.
    void execute(FlutterDesktopEngine* engine, const std::string& line);

    // What "close" does (the view closes its top-level window).
    void setCloseAction(std::function<void(FlutterDesktopEngine*)> action);

    void setOutboundObserver(TarvoFlutterDriverOutbound observer, void* userData);
    void outbound(const std::string& channel, const uint8_t* message, size_t size);

  private:
    Driver();
    ~Driver();
    void readLoop(FlutterDesktopEngine* engine);
    // Logs "unanswered <id> <channel>" for each call still waiting for its reply.
    void reportUnanswered();

    std::mutex mutex_;
    std::string commandPath_;
    std::string logPath_;
    std::FILE* logFile_ = nullptr;
    std::thread reader_;
    FlutterDesktopEngine* readerEngine_ = nullptr;
    bool stopReader_ = false;
    std::condition_variable wake_;
    std::function<void(FlutterDesktopEngine*)> closeAction_;
    TarvoFlutterDriverOutbound observer_ = nullptr;
    void* observerData_ = nullptr;
    // Calls from the command file whose reply has not come, in the order they were made: a
    // handler that drops its result leaves its call here for good.
    std::vector<std::pair<std::string, std::string>> unanswered_;
    std::mutex logMutex_;
};

// A path from the environment: under Wine a Unix path is reached through drive Z:.
std::string hostPath(const std::string& path);

}  // namespace tarvo::flutter_standin
