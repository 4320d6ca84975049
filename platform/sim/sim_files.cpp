/*
 * Keeps an in-memory file system and console capture for tests. SimFileSystem holds a set of
 * directory paths and a map from file path to contents under one mutex. openAppend and
 * createDirectory succeed only when the parent found by parentOf is a known directory, so a test
 * must addRoot first. SimAppendFile keeps a reference to its SimFileSystem and appends under that
 * mutex, so the file system must outlive every file it hands out. CaptureConsole records stdout
 * text and debugger lines, and raise sends a control event to the stored handler.
 */
#include "tarvo/platform/sim/sim_files.h"

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

class SimAppendFile final : public AppendFile {
  public:
    SimAppendFile(SimFileSystem& fs, std::u16string path) : fs_(fs), path_(std::move(path)) {}
    bool write(std::string_view bytes) override {
        std::lock_guard lock(fs_.mutex_);
        fs_.files_[path_].append(bytes);
        return true;
    }

  private:
    SimFileSystem& fs_;
    std::u16string path_;
};

// Cuts at the last separator that style_ recognises. For a style where '/' separates, "/a/b" gives
// "/a". A path with no separator gives the empty string, which counts as a parent only if it was
// added as a root.
std::u16string SimFileSystem::parentOf(const std::u16string& path) const {
    for (size_t i = path.size(); i-- > 0;) {
        if (style_.isSeparator(path[i])) {
            return path.substr(0, i);
        }
    }
    return {};
}

std::unique_ptr<AppendFile> SimFileSystem::openAppend(const std::u16string& path, uint32_t& error) {
    std::lock_guard lock(mutex_);
    // Every attempt is counted, including ones that fail.
    ++opens_;
    if (dirs_.count(parentOf(path)) == 0) {
        error = 3;  // path not found
        return nullptr;
    }
    // Creates an empty entry so exists() is true before any write; existing contents are kept and
    // appended to.
    files_[path];
    error = 0;
    return std::make_unique<SimAppendFile>(*this, path);
}

bool SimFileSystem::createDirectory(const std::u16string& path, uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (dirs_.count(path) != 0) {
        // Creating a directory twice fails rather than succeeding silently.
        error = 183;  // already exists
        return false;
    }
    if (dirs_.count(parentOf(path)) == 0) {
        error = 3;
        return false;
    }
    dirs_.insert(path);
    created_.push_back(path);
    error = 0;
    return true;
}

void SimFileSystem::addRoot(const std::u16string& dir) {
    std::lock_guard lock(mutex_);
    dirs_.insert(dir);
}

std::string SimFileSystem::contents(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : it->second;
}

bool SimFileSystem::exists(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    return files_.count(path) != 0 || dirs_.count(path) != 0;
}

std::vector<std::u16string> SimFileSystem::directoriesCreated() {
    std::lock_guard lock(mutex_);
    return created_;
}

int SimFileSystem::opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}

void CaptureConsole::writeStdout(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    out_.append(bytes);
}

void CaptureConsole::writeDebugger(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    debug_.emplace_back(bytes);
}

bool CaptureConsole::setControlHandler(std::function<bool(uint32_t)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return true;
}

std::string CaptureConsole::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<std::string> CaptureConsole::debugLines() {
    std::lock_guard lock(mutex_);
    return debug_;
}

bool CaptureConsole::raise(uint32_t ctrlType) {
    std::function<bool(uint32_t)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // The handler is copied and then called without the lock, so it may call back into the
    // console. Without a handler the event reports false.
    return handler && handler(ctrlType);
}

}  // namespace tarvo::platform::sim
