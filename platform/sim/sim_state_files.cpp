/*
 * Keeps state files in memory for tests: path-to-contents and path-to-untrusted-tag maps, prepared
 * and locked folder sets, and injectable errors, all guarded by mutex_. prepareFolder marks a
 * folder and moves each tagged file directly inside it to a free set-aside name, reporting each
 * move. lockFolder grants one lock per folder, which lasts until the SimFolderLock is destroyed.
 * replaceFile and renameFile update contents and clear or carry the untrusted tags, and the test
 * helpers seed or read the same maps.
 */
#include "tarvo/platform/sim/sim_state_files.h"

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

class SimFolderLock final : public FolderLock {
  public:
    SimFolderLock(SimStateFiles& files, std::string folder)
        : files_(files), folder_(std::move(folder)) {}
    // Takes mutex_, so a lock must not be destroyed while that mutex is held. Erasing the folder
    // lets it be locked again.
    ~SimFolderLock() override {
        std::lock_guard lock(files_.mutex_);
        files_.locked_.erase(folder_);
    }

  private:
    SimStateFiles& files_;
    std::string folder_;
};

uint32_t SimStateFiles::prepareFolder(const std::string& folder,
                                      std::vector<SetAsideFile>& setAside) {
    // The list is cleared before the error check, so a failed prepare leaves it empty.
    setAside.clear();
    std::lock_guard lock(mutex_);
    if (prepareError_ != 0) {
        return prepareError_;
    }
    folders_.insert(folder);
    // Paths that start with the result of stateFilePath for an empty name are the candidates; any
    // other path yields an empty name and is skipped.
    const std::string prefix = stateFilePath(folder, "");
    for (auto it = untrusted_.begin(); it != untrusted_.end();) {
        const std::string& path = it->first;
        const std::string name = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : "";
        // Skips files in subfolders and names already set aside, so a repeated prepare does not
        // move them again. This also covers a new set-aside entry if the loop reaches it.
        if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
            isSetAsideName(name)) {
            ++it;
            continue;
        }
        std::string to;
        // to starts empty, so attempt 0 is always tried. The attempt number then rises until the
        // generated name is free.
        for (unsigned attempt = 0; to.empty() || files_.count(prefix + to) != 0; ++attempt) {
            to = setAsideName(name, attempt);
        }
        // The contents move first, then the untrusted tag follows under the new path.
        files_[prefix + to] = std::move(files_[path]);
        files_.erase(path);
        setAside.push_back(SetAsideFile{name, it->second, to, 0});
        untrusted_[prefix + to] = it->second;
        it = untrusted_.erase(it);
    }
    return 0;
}

uint32_t SimStateFiles::lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) {
    std::lock_guard lock(mutex_);
    // A second lock on the same folder gets a sharing violation until the first lock is destroyed.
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

// A successful write clears the path's untrusted tag, and only successful replaces are counted.
uint32_t SimStateFiles::replaceFile(const std::string& path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (replaceError_ != 0) {
        return replaceError_;
    }
    ++replaces_;
    files_[path] = std::string(bytes);
    untrusted_.erase(path);
    return 0;
}

// Renaming over a target first drops the target's own tag, then moves the source's tag, so the
// target ends with exactly the source's tag or none.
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
    untrusted_.erase(to);
    if (auto u = untrusted_.find(from); u != untrusted_.end()) {
        untrusted_[to] = u->second;
        untrusted_.erase(u);
    }
    return 0;
}

void SimStateFiles::put(const std::string& path, const std::string& bytes,
                        const std::string& untrusted) {
    std::lock_guard lock(mutex_);
    files_[path] = bytes;
    // An empty tag means the file is trusted and clears any earlier tag.
    if (untrusted.empty()) {
        untrusted_.erase(path);
    } else {
        untrusted_[path] = untrusted;
    }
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
