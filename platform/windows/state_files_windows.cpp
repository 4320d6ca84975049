// sddl.h needs the declarations of windows.h first.
#include "win.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <vector>

#include "state_folder_guard.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/state_files.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

// Owned by the built-in Administrators, full control for LocalSystem and Administrators,
// inherited by every file made inside; protected, so that nothing inherited from the parent
// (Users may read ProgramData) widens it.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// What lets an account change a file's contents or its protection.
constexpr ACCESS_MASK kChangingAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                        WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

std::wstring widePath(const std::string& path) {
    return win::wide(utf8ToUtf16(path));
}

// Builds the descriptor from kFolderSddl once per object and frees it with LocalFree, as the
// conversion call requires. On failure get() is null and error() holds the code, which
// prepareFolder checks first.
class SecurityDescriptor {
  public:
    SecurityDescriptor() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                                  &descriptor_, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~SecurityDescriptor() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }
    DWORD error() const { return error_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    DWORD error_ = 0;
};

// Holds the lock file, opened with no sharing, so any other open of that file fails with a sharing
// violation while the handle is open.
class Win32FolderLock final : public FolderLock {
  public:
    explicit Win32FolderLock(HANDLE h) : handle_(h) {}

  private:
    win::Handle handle_;  // closed by the system when the process ends, however it ends
};

uint32_t makeParents(const std::wstring& folder) {
    const size_t cut = folder.find_last_of(L"\\/");
    // No separator, one at the start, or one right after a drive's colon leaves no parent to make.
    if (cut == std::wstring::npos || cut == 0 || folder[cut - 1] == L':') {
        return 0;
    }
    const std::wstring parent = folder.substr(0, cut);
    if (GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    if (uint32_t error = makeParents(parent)) {
        return error;
    }
    // ERROR_ALREADY_EXISTS is accepted, as another process may make the same parent between the
    // check and this call.
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    return 0;
}

// Enables the named privileges the token has for the life of this object, then puts them back
// as they were: with them an administrator's process reaches a folder whose owner shut it out.
class EnabledPrivileges {
  public:
    // Enables the names one call each, so a name the token lacks fails alone; if the token cannot
    // be opened, nothing is enabled and the destructor has nothing to undo.
    explicit EnabledPrivileges(std::initializer_list<const wchar_t*> names) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            return;
        }
        token_.reset(token);
        for (const wchar_t* name : names) {
            TOKEN_PRIVILEGES wanted{};
            wanted.PrivilegeCount = 1;
            wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (!LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) {
                continue;
            }
            TOKEN_PRIVILEGES before{};
            DWORD size = sizeof before;
            // This succeeds even for a privilege not held, leaving ERROR_NOT_ALL_ASSIGNED, so the
            // last error is checked too; only a one-privilege prior state is kept for undoing.
            if (AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof before, &before,
                                      &size) &&
                GetLastError() == ERROR_SUCCESS && before.PrivilegeCount == 1) {
                previous_.push_back(before);
            }
        }
    }
    // Writing back each prior state disables again a privilege that was off and leaves one that
    // was already on as it was.
    ~EnabledPrivileges() {
        for (TOKEN_PRIVILEGES& before : previous_) {
            AdjustTokenPrivileges(token_.get(), FALSE, &before, 0, nullptr, nullptr);
        }
    }
    EnabledPrivileges(const EnabledPrivileges&) = delete;
    EnabledPrivileges& operator=(const EnabledPrivileges&) = delete;

  private:
    win::Handle token_;
    std::vector<TOKEN_PRIVILEGES> previous_;
};

// A well-known or token SID of our own copy.
using SidBuffer = std::array<BYTE, SECURITY_MAX_SID_SIZE>;

bool wellKnownSid(WELL_KNOWN_SID_TYPE type, SidBuffer& out) {
    DWORD size = static_cast<DWORD>(out.size());
    return CreateWellKnownSid(type, nullptr, out.data(), &size) != 0;
}

// The buffer fits the TOKEN_USER header plus the largest SID, so one call suffices; the SID lies
// inside the buffer and is copied out before the buffer goes.
bool processUserSid(SidBuffer& out) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return false;
    }
    win::Handle token(raw);
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
        return false;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    return CopySid(static_cast<DWORD>(out.size()), out.data(), user->User.Sid) != 0;
}

// Frees the block GetSecurityInfo allocates; the owner and DACL pointers that call returns point
// into it and are valid only while this object lives.
class LocalMemory {
  public:
    ~LocalMemory() {
        if (p_ != nullptr) {
            LocalFree(p_);
        }
    }
    PSECURITY_DESCRIPTOR* out() { return &p_; }
    PSECURITY_DESCRIPTOR get() const { return p_; }

  private:
    PSECURITY_DESCRIPTOR p_ = nullptr;
};

// The state folder through the Win32 security calls.
class Win32FolderSecurity final : public FolderSecurity {
  public:
    // known_ needs both the LocalSystem and Administrators SIDs, while the process user's SID is
    // optional and only adds a third SID that trusted accepts. descriptor must outlive this
    // object, as only a reference is kept.
    Win32FolderSecurity(std::wstring path, const SecurityDescriptor& descriptor)
        : path_(std::move(path)), descriptor_(descriptor) {
        known_ = wellKnownSid(WinLocalSystemSid, system_) &&
                 wellKnownSid(WinBuiltinAdministratorsSid, administrators_);
        haveSelf_ = processUserSid(self_);
    }

    // folder_ keeps the handle for takeFolder. Backup semantics is needed to open a directory and,
    // with the backup and restore privileges on, can pass a DACL that denies the caller. The
    // reparse-point flag opens a junction or link as itself, so directory and reparsePoint
    // describe what sits at the path.
    uint32_t openFolder(bool& directory, bool& reparsePoint) override {
        if (!known_) {
            return GetLastError();
        }
        // Without delete sharing: while this handle is open nobody can rename the folder or
        // put a junction in its place, and an earlier handle that could fails this open.
        folder_.reset(CreateFileW(path_.c_str(),
                                  READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_LIST_DIRECTORY |
                                      FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
        if (!folder_) {
            return GetLastError();
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(folder_.get(), &info)) {
            return GetLastError();
        }
        directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        return 0;
    }

    // Needs openFolder first. Sets the owner and DACL taken from kFolderSddl, replacing the
    // folder's own, with inheritance from the parent cut off. SetSecurityInfo returns the Win32
    // error itself, 0 on success.
    uint32_t takeFolder() override {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        if (!GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl, &defaulted) ||
            !GetSecurityDescriptorOwner(descriptor_.get(), &owner, &defaulted)) {
            return GetLastError();
        }
        // Through the handle: the folder checked is the folder changed.
        return SetSecurityInfo(folder_.get(), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    }

    // Lists every entry, . and .. included, with its name and kind, plus what examine finds for
    // plain files; a folder with no match gives an empty list and 0.
    uint32_t listEntries(std::vector<FolderEntry>& out) override {
        out.clear();
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
        }
        do {
            FolderEntry entry;
            entry.name = utf16ToUtf8(win::narrow16(data.cFileName));
            entry.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entry.reparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (!entry.directory && !entry.reparsePoint) {
                examine(path_ + L"\\" + data.cFileName, entry);
            }
            out.push_back(std::move(entry));
        } while (FindNextFileW(find, &data));
        // Read before FindClose, which could change the last error.
        const DWORD error = GetLastError();
        FindClose(find);
        return error == ERROR_NO_MORE_FILES ? 0 : error;
    }

    uint32_t moveAside(const std::string& name, const std::string& to) override {
        // MoveFileEx renames a link itself, and without MOVEFILE_REPLACE_EXISTING replaces
        // nothing.
        if (!MoveFileExW((path_ + L"\\" + win::wide(utf8ToUtf16(name))).c_str(),
                         (path_ + L"\\" + win::wide(utf8ToUtf16(to))).c_str(),
                         MOVEFILE_WRITE_THROUGH)) {
            return GetLastError();
        }
        return 0;
    }

  private:
    // Accepts LocalSystem, Administrators, or the process user if its SID was read.
    bool trusted(PSID sid) const {
        return EqualSid(sid, const_cast<BYTE*>(system_.data())) ||
               EqualSid(sid, const_cast<BYTE*>(administrators_.data())) ||
               (haveSelf_ && EqualSid(sid, const_cast<BYTE*>(self_.data())));
    }

    // Owner and ACL from the file itself, opened without following a reparse point; a file that
    // cannot be examined is not trusted.
    void examine(const std::wstring& file, FolderEntry& entry) const {
        // Asks only for READ_CONTROL and attributes, with full sharing, so examining does not
        // conflict with other opens of the file.
        win::Handle h(CreateFileW(
            file.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!h || !GetFileInformationByHandle(h.get(), &info)) {
            entry.owner = FileOwner::other;
            return;
        }
        // Kind is read again from the handle, so it describes the file as opened now, not as the
        // listing saw it.
        entry.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        PSID owner = nullptr;
        PACL dacl = nullptr;
        LocalMemory descriptor;
        if (GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, descriptor.out()) != ERROR_SUCCESS ||
            owner == nullptr) {
            entry.owner = FileOwner::other;
            return;
        }
        if (EqualSid(owner, const_cast<BYTE*>(system_.data()))) {
            entry.owner = FileOwner::system;
        } else if (EqualSid(owner, const_cast<BYTE*>(administrators_.data()))) {
            entry.owner = FileOwner::administrators;
        } else if (haveSelf_ && EqualSid(owner, const_cast<BYTE*>(self_.data()))) {
            entry.owner = FileOwner::self;
        } else {
            entry.owner = FileOwner::other;
        }
        // Owner and write access are judged apart: a file whose owner trusted accepts can still be
        // writable by others.
        entry.othersMayWrite = othersMayChange(dacl);
    }

    // True if any SID that trusted rejects is granted a right in kChangingAccess, or if the ACL or
    // an ACE cannot be read. Deny ACEs are skipped, not subtracted, and inherit-only ones apply to
    // children. Example: an allow ACE giving Users FILE_APPEND_DATA makes it true, while one
    // giving only FILE_READ_DATA does not.
    bool othersMayChange(PACL dacl) const {
        if (dacl == nullptr) {
            return true;  // no ACL: everyone has full control
        }
        ACL_SIZE_INFORMATION size{};
        if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
            return true;
        }
        for (DWORD i = 0; i < size.AceCount; ++i) {
            void* raw = nullptr;
            if (!GetAce(dacl, i, &raw)) {
                return true;
            }
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 ||
                header->AceType == ACCESS_DENIED_ACE_TYPE) {
                continue;
            }
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                return true;  // a kind of grant not looked into here
            }
            const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
            PSID sid = const_cast<DWORD*>(&ace->SidStart);
            if ((ace->Mask & kChangingAccess) != 0 && !trusted(sid)) {
                return true;
            }
        }
        return false;
    }

    std::wstring path_;
    const SecurityDescriptor& descriptor_;
    win::Handle folder_;
    SidBuffer system_{};
    SidBuffer administrators_{};
    SidBuffer self_{};
    // False if a well-known SID could not be made; openFolder then refuses to start.
    bool known_ = false;
    bool haveSelf_ = false;
};

// Opens an existing file of the folder, or (`disposition` CREATE_NEW, OPEN_ALWAYS) makes it,
// never through a reparse point: one found in its place is refused with 5.
uint32_t openPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                       win::Handle& out) {
    out.reset(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out) {
        return GetLastError();
    }
    // The attributes come from the opened handle, so the check applies to the very object opened.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(out.get(), &info)) {
        const DWORD error = GetLastError();
        out.reset();
        return error;
    }
    // A directory is refused as well; either way the handle is dropped before kErrorAccessDenied
    // is returned.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        out.reset();
        return kErrorAccessDenied;
    }
    return 0;
}

// Secures the state folder and reads and writes its files, opening them only through openPlainFile
// so no reparse point is followed.
class Win32StateFiles final : public StateFiles {
  public:
    // Order: the descriptor first, so the new folder gets it; missing parents with default
    // security; the folder with kFolderSddl, or as found. Then guardStateFolder, with privileges
    // on, works through Win32FolderSecurity and fills setAside.
    uint32_t prepareFolder(const std::string& folder,
                           std::vector<SetAsideFile>& setAside) override {
        setAside.clear();
        if (folder.empty()) {
            return kErrorFileNotFound;
        }
        SecurityDescriptor descriptor;
        if (descriptor.error() != 0) {
            return descriptor.error();
        }
        const std::wstring path = widePath(folder);
        if (uint32_t error = makeParents(path)) {
            return error;
        }
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = descriptor.get();
        if (!CreateDirectoryW(path.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
        // Also a folder made just now: someone may have made it first, or got in between.
        EnabledPrivileges privileges{SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME};
        // Declared after privileges, so it is destroyed first and the privileges stay on until
        // guardStateFolder has returned.
        Win32FolderSecurity security(path, descriptor);
        return guardStateFolder(security, setAside);
    }

    // Share mode 0 means a second lock of the same folder, from this or any process, fails with a
    // sharing violation while the first is held; the handle is released into the returned lock.
    uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) override {
        const std::wstring path = widePath(stateFilePath(folder, "lock"));
        win::Handle h;
        if (uint32_t error = openPlainFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, h)) {
            return error;
        }
        out = std::make_unique<Win32FolderLock>(h.release());
        return 0;
    }

    // Reads in 4096-byte chunks until ReadFile reports 0 bytes, the end of file. Read-only sharing
    // keeps writers out meanwhile, and out is cleared only once the open succeeds.
    uint32_t readFile(const std::string& path, std::string& out) override {
        win::Handle h;
        if (uint32_t error =
                openPlainFile(widePath(path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, h)) {
            return error;
        }
        out.clear();
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) {
                return GetLastError();
            }
            if (n == 0) {
                return 0;
            }
            out.append(buffer, n);
        }
    }

    // Writes bytes to a .tmp beside the target, flushes it, then renames it over the target, so
    // the target holds either its old contents or the new ones in full.
    uint32_t replaceFile(const std::string& path, std::string_view bytes) override {
        const std::wstring target = widePath(path);
        const std::wstring temporary = target + L".tmp";
        {
            // A leftover of a run that died goes first (DeleteFile removes a link, not its
            // target); the new file is made new, so nothing in its place is written through.
            DeleteFileW(temporary.c_str());
            win::Handle h;
            if (uint32_t error = openPlainFile(temporary, GENERIC_WRITE, 0, CREATE_NEW, h)) {
                return error;
            }
            DWORD written = 0;
            // Example: a 10-byte write that reports 7 written fails here even though WriteFile
            // returned true; the last error may then be 0, so kErrorGenFailure is returned.
            if (!WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                           nullptr) ||
                written != bytes.size() || !FlushFileBuffers(h.get())) {
                const DWORD error = GetLastError();
                h.reset();
                DeleteFileW(temporary.c_str());
                return error != 0 ? error : kErrorGenFailure;
            }
        }
        if (!MoveFileExW(temporary.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = GetLastError();
            DeleteFileW(temporary.c_str());
            return error;
        }
        return 0;
    }

    // Overwrites to if it exists; write-through returns only after the move reaches disk.
    uint32_t renameFile(const std::string& from, const std::string& to) override {
        if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return GetLastError();
        }
        return 0;
    }
};

}  // namespace

StateFiles& nativeStateFiles() {
    static Win32StateFiles files;
    return files;
}

// n is the length when the value fits and the size needed when it does not, so only 0 < n <
// MAX_PATH is used; otherwise a fixed default is used, then a fixed subfolder name is appended.
std::string defaultStateFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
    std::string base = "C:\\ProgramData";
    if (n > 0 && n < MAX_PATH) {
        base = utf16ToUtf8(win::narrow16(std::wstring_view(buffer, n)));
    }
    return stateFilePath(base, "Tarvo");
}

std::string stateFilePath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
        return folder + name;
    }
    return folder + "\\" + name;
}

}  // namespace tarvo::platform
