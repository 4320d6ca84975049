#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/platform/state_files.h"

namespace tarvo::platform {

// Who owns a file in the state folder, as far as trusting it goes: the service's own account
// (LocalSystem, or the administrator of a console run) writes its files there.
enum class FileOwner { system, administrators, self, other };

// One entry of the state folder, examined without following a reparse point.
struct FolderEntry {
    std::string name;  // UTF-8
    bool directory = false;
    bool reparsePoint = false;
    FileOwner owner = FileOwner::other;
    // Its ACL lets an account other than SYSTEM, Administrators and the service's own change it.
    bool othersMayWrite = false;
};

// The security calls the state folder's guard makes, apart from its decisions so that these can
// be tested where ACLs are not enforced.
class FolderSecurity {
  public:
    virtual ~FolderSecurity() = default;
    // Opens the folder itself, never what a reparse point leads to, and keeps it from being
    // renamed or deleted until this object goes; says what it is.
    virtual uint32_t openFolder(bool& directory, bool& reparsePoint) = 0;
    // Makes Administrators the folder's owner and gives it the protected ACL.
    virtual uint32_t takeFolder() = 0;
    virtual uint32_t listEntries(std::vector<FolderEntry>& out) = 0;
    // Renames `name` to `to` within the folder, the entry itself and not what it may point to,
    // replacing nothing: 183 or 80 when `to` is taken.
    virtual uint32_t moveAside(const std::string& name, const std::string& to) = 0;
};

// Takes the folder (a junction or a file in its place is refused with 5) and moves aside every
// entry the service cannot trust: a reparse point, a folder, a file owned by another account or
// one that others may write. 0, or the first error; 5 when an untrusted entry stays.
uint32_t guardStateFolder(FolderSecurity& security, std::vector<SetAsideFile>& setAside);

}  // namespace tarvo::platform
