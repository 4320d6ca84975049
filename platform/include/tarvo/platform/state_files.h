#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// Held while a process owns a state folder; the system drops it when the process ends, however
// it ends.
class FolderLock {
  public:
    virtual ~FolderLock() = default;
};

// A file found in the state folder that the service cannot trust (another owner wrote it, others
// may write it, or it is not a plain file): moved aside within the folder and never read.
struct SetAsideFile {
    std::string name;     // as found
    std::string reason;   // what made it untrusted, e.g. "owner 65534"
    std::string movedTo;  // its new name; empty when it could not be moved
    uint32_t error = 0;   // why it could not be moved
};

// The service's own state folder and the small files it keeps there. Paths are UTF-8.
class StateFiles {
  public:
    virtual ~StateFiles() = default;

    // Creates the folder (and missing parents) or takes the existing one, and makes it reachable
    // by the system and administrators alone: on Windows owned by Administrators with a
    // protected ACL granting SYSTEM and Administrators full control; on Linux mode 0700. A folder
    // that is not a real directory (a link, a junction) or, on Linux, belongs to another user is
    // refused with 5. Then every file in it that the service cannot trust is moved aside (listed
    // in `setAside`); one that cannot be moved makes the folder unusable (5). 0 or the error code.
    virtual uint32_t prepareFolder(const std::string& folder,
                                   std::vector<SetAsideFile>& setAside) = 0;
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

// The suffix of the names files are moved aside to; such files are never read, nor moved again.
inline constexpr std::string_view kSetAsideSuffix = ".untrusted";
// The name `name` is moved aside to on the given attempt (0 first, then numbered).
inline std::string setAsideName(const std::string& name, unsigned attempt) {
    std::string out = name + std::string(kSetAsideSuffix);
    if (attempt != 0) {
        out += '-';
        out += std::to_string(attempt);
    }
    return out;
}
// A name given by setAsideName.
inline bool isSetAsideName(std::string_view name) {
    const size_t at = name.rfind(kSetAsideSuffix);
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    std::string_view rest = name.substr(at + kSetAsideSuffix.size());
    if (rest.empty()) {
        return true;
    }
    if (rest.size() < 2 || rest[0] != '-') {
        return false;
    }
    rest.remove_prefix(1);
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

StateFiles& nativeStateFiles();

// Where the service keeps its state unless told otherwise: %ProgramData%\Tarvo on Windows,
// /var/lib/tarvo on Linux.
std::string defaultStateFolder();
// `folder` and `name` joined with the system's separator.
std::string stateFilePath(const std::string& folder, const std::string& name);

}  // namespace tarvo::platform
