#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::platform {

// Held while a process owns a state folder; the system drops it when the process ends, however
// it ends.
class FolderLock {
  public:
    virtual ~FolderLock() = default;
};

// The service's own state folder and the small files it keeps there. Paths are UTF-8.
class StateFiles {
  public:
    virtual ~StateFiles() = default;

    // Creates the folder (and missing parents) or takes the existing one, and makes it reachable
    // by the system and administrators alone: on Windows a protected ACL granting SYSTEM and
    // Administrators full control; on Linux mode 0700. A folder that is not a real directory
    // (a link) or belongs to another user is refused with 5. 0 or the error code.
    virtual uint32_t prepareFolder(const std::string& folder) = 0;
    // Takes the folder for this process; 32 (sharing violation) while another process holds it.
    virtual uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) = 0;
    // The whole file; 2 when it does not exist.
    virtual uint32_t readFile(const std::string& path, std::string& out) = 0;
    // Writes `bytes` to a temporary file beside `path`, flushes it to the disk and renames it
    // over `path`, so that a crash at any point leaves either the old or the new file whole.
    virtual uint32_t replaceFile(const std::string& path, std::string_view bytes) = 0;
    // Moves `from` to `to`, replacing `to`.
    virtual uint32_t renameFile(const std::string& from, const std::string& to) = 0;
};

inline constexpr uint32_t kErrorSharingViolation = 32;

StateFiles& nativeStateFiles();

// Where the service keeps its state unless told otherwise: %ProgramData%\Tarvo on Windows,
// /var/lib/tarvo on Linux.
std::string defaultStateFolder();
// `folder` and `name` joined with the system's separator.
std::string stateFilePath(const std::string& folder, const std::string& name);

}  // namespace tarvo::platform
