#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarvo/platform/clock.h"
#include "tarvo/platform/console.h"
#include "tarvo/platform/files.h"

namespace tarvo::platform::sim {

// An in-memory file tree: a file opens only when its parent directory exists (or the parent
// is a root the test declared).
class SimFileSystem final : public FileSystem {
  public:
    explicit SimFileSystem(PathStyle style) : style_(style) {}

    std::unique_ptr<AppendFile> openAppend(const std::u16string& path, uint32_t& error) override;
    bool createDirectory(const std::u16string& path, uint32_t& error) override;

    void addRoot(const std::u16string& dir);

    std::string contents(const std::u16string& path);
    bool exists(const std::u16string& path);
    std::vector<std::u16string> directoriesCreated();
    int opens();

  private:
    friend class SimAppendFile;
    std::u16string parentOf(const std::u16string& path) const;

    PathStyle style_;
    std::mutex mutex_;
    std::set<std::u16string> dirs_;
    std::vector<std::u16string> created_;
    std::map<std::u16string, std::string> files_;
    int opens_ = 0;
};

class ManualClock final : public LocalClock {
  public:
    LocalTime now() override {
        std::lock_guard lock(mutex_);
        return time_;
    }
    void set(const LocalTime& t) {
        std::lock_guard lock(mutex_);
        time_ = t;
    }

  private:
    std::mutex mutex_;
    LocalTime time_{2024, 5, 1, 9, 3, 7, 45};
};

// Captures what would reach standard output and the debugger.
class CaptureConsole final : public Console {
  public:
    void writeStdout(std::string_view bytes) override;
    void writeDebugger(std::string_view bytes) override;
    bool setControlHandler(std::function<bool(uint32_t)> handler) override;

    std::string out();
    std::vector<std::string> debugLines();
    // Raises a console control event as the system would.
    bool raise(uint32_t ctrlType);

  private:
    std::mutex mutex_;
    std::string out_;
    std::vector<std::string> debug_;
    std::function<bool(uint32_t)> handler_;
};

}  // namespace tarvo::platform::sim
