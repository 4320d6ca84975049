#pragma once

// For tests: a logger that records every line, with bounded waits for lines that other
// threads write.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/logging/logger.h"

namespace tarvo::tunnel {

class LogRecorder {
  public:
    Logger logger() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
        };
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    int count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }

    bool logged(const std::string& line) { return count(line) > 0; }

    // Waits at most five seconds for the line.
    bool waitLogged(const std::string& line, int times = 1) {
        for (int i = 0; i < 5000 && count(line) < times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return count(line) >= times;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tarvo::tunnel
