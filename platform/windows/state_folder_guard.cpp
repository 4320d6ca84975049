/*
 * Decides which entries of the service's state folder to trust and moves the rest aside under
 * fresh names, making every system call through the FolderSecurity interface. guardStateFolder
 * opens the folder and refuses it unless it is a real directory. It then takes the folder, lists
 * its entries, and tries successive set-aside names for each untrusted entry. Each untrusted entry
 * is reported in setAside with its reason and either its new name or its last error.
 */
#include "state_folder_guard.h"

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {

namespace {

constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorAlreadyExists = 183;
// More names than anyone plants before the service takes the folder.
constexpr unsigned kMaxAsideAttempts = 100;

// Returns the first reason that applies, so a reparse point owned by SYSTEM is still reported as a
// reparse point; an empty string means the entry is kept.
std::string distrust(const FolderEntry& entry) {
    if (entry.reparsePoint) {
        return "a reparse point";
    }
    if (entry.directory) {
        return "not a plain file";
    }
    if (entry.owner == FileOwner::other) {
        return "owner not SYSTEM or Administrators";
    }
    if (entry.othersMayWrite) {
        return "others may write it";
    }
    return {};
}

}  // namespace

uint32_t guardStateFolder(FolderSecurity& security, std::vector<SetAsideFile>& setAside) {
    setAside.clear();
    bool directory = false;
    bool reparsePoint = false;
    // This check comes before takeFolder, so a junction or a file in the folder's place is refused
    // before any owner or ACL is changed.
    if (uint32_t error = security.openFolder(directory, reparsePoint)) {
        return error;
    }
    // A junction planted where our folder should be would send our files elsewhere.
    if (!directory || reparsePoint) {
        return kErrorAccessDenied;
    }
    if (uint32_t error = security.takeFolder()) {
        return error;
    }
    std::vector<FolderEntry> entries;
    if (uint32_t error = security.listEntries(entries)) {
        return error;
    }
    uint32_t result = 0;
    for (const FolderEntry& entry : entries) {
        // Entries already bearing a set-aside name are skipped, so what an earlier start moved
        // aside is neither judged nor moved again.
        if (entry.name == "." || entry.name == ".." || isSetAsideName(entry.name)) {
            continue;
        }
        std::string reason = distrust(entry);
        if (reason.empty()) {
            continue;
        }
        SetAsideFile file{entry.name, std::move(reason), {}, 0};
        // A taken name (183 or 80) moves on to the next attempt; any other error ends the loop. If
        // all 100 names are taken, movedTo stays empty and error holds the last code.
        for (unsigned attempt = 0; attempt < kMaxAsideAttempts; ++attempt) {
            const std::string to = setAsideName(entry.name, attempt);
            file.error = security.moveAside(entry.name, to);
            if (file.error == 0) {
                file.movedTo = to;
                break;
            }
            if (file.error != kErrorAlreadyExists && file.error != kErrorFileExists) {
                break;
            }
        }
        // The loop goes on to the remaining entries, so one failure still moves aside the rest;
        // the result is then kErrorAccessDenied rather than the rename's own error.
        if (file.movedTo.empty()) {
            result = kErrorAccessDenied;
        }
        setAside.push_back(std::move(file));
    }
    return result;
}

}  // namespace tarvo::platform
