#include "tarvo/platform/sim/sim_state_files.h"

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

class SimFolderLock final : public FolderLock {
  public:
    SimFolderLock(SimStateFiles& files, std::string folder)
        : files_(files), folder_(std::move(folder)) {}
    ~SimFolderLock() override {
        std::lock_guard lock(files_.mutex_);
        files_.locked_.erase(folder_);
    }

  private:
    SimStateFiles& files_;
    std::string folder_;
};

uint32_t SimStateFiles::prepareFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (prepareError_ != 0) {
        return prepareError_;
    }
    folders_.insert(folder);
    return 0;
}

uint32_t SimStateFiles::lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) {
    std::lock_guard lock(mutex_);
    if (!locked_.insert(folder).second) {
        return kErrorSharingViolation;
    }
    out = std::make_unique<SimFolderLock>(*this, folder);
    return 0;
}

uint32_t SimStateFiles::readFile(const std::string& path, std::string& out) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) {
        return kErrorFileNotFound;
    }
    out = it->second;
    return 0;
}

uint32_t SimStateFiles::replaceFile(const std::string& path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (replaceError_ != 0) {
        return replaceError_;
    }
    ++replaces_;
    files_[path] = std::string(bytes);
    return 0;
}

uint32_t SimStateFiles::renameFile(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    if (renameError_ != 0) {
        return renameError_;
    }
    auto it = files_.find(from);
    if (it == files_.end()) {
        return kErrorFileNotFound;
    }
    files_[to] = std::move(it->second);
    files_.erase(from);
    return 0;
}

void SimStateFiles::put(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = bytes;
}

bool SimStateFiles::exists(const std::string& path) {
    std::lock_guard lock(mutex_);
    return files_.count(path) != 0;
}

std::string SimStateFiles::contents(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : it->second;
}

bool SimStateFiles::folderPrepared(const std::string& folder) {
    std::lock_guard lock(mutex_);
    return folders_.count(folder) != 0;
}

int SimStateFiles::replaces() {
    std::lock_guard lock(mutex_);
    return replaces_;
}

void SimStateFiles::failPrepare(uint32_t error) {
    std::lock_guard lock(mutex_);
    prepareError_ = error;
}

void SimStateFiles::failReplace(uint32_t error) {
    std::lock_guard lock(mutex_);
    replaceError_ = error;
}

void SimStateFiles::failRename(uint32_t error) {
    std::lock_guard lock(mutex_);
    renameError_ = error;
}

}  // namespace tarvo::platform::sim
