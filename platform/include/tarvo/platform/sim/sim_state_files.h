#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tarvo/platform/state_files.h"

namespace tarvo::platform::sim {

// An in-memory state folder for unit tests: files by path, folder locks, and faults. A failed
// replace leaves the old file, as the rename of the real one does.
class SimStateFiles final : public StateFiles {
  public:
    uint32_t prepareFolder(const std::string& folder, std::vector<SetAsideFile>& setAside) override;
    uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) override;
    uint32_t readFile(const std::string& path, std::string& out) override;
    uint32_t replaceFile(const std::string& path, std::string_view bytes) override;
    uint32_t renameFile(const std::string& from, const std::string& to) override;

    // Set-up and inspection.
    // `untrusted`: written by someone else, as the real folder check sees it (with the reason).
    void put(const std::string& path, const std::string& bytes, const std::string& untrusted = {});
    bool exists(const std::string& path);
    std::string contents(const std::string& path);
    bool folderPrepared(const std::string& folder);
    int replaces();

    // Faults: a non-zero code makes the operation fail with it (0 clears).
    void failPrepare(uint32_t error);
    void failReplace(uint32_t error);
    void failRename(uint32_t error);

  private:
    friend class SimFolderLock;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> untrusted_;  // path -> reason
    std::set<std::string> folders_;
    std::set<std::string> locked_;
    int replaces_ = 0;
    uint32_t prepareError_ = 0;
    uint32_t replaceError_ = 0;
    uint32_t renameError_ = 0;
};

}  // namespace tarvo::platform::sim
