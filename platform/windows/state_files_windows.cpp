// sddl.h needs the declarations of windows.h first.
#include "win.h"

#include <sddl.h>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/state_files.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

// Full control for LocalSystem and the built-in Administrators, inherited by every file made
// inside; protected, so that nothing inherited from the parent (Users may read ProgramData)
// widens it.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring widePath(const std::string& path) {
    return win::wide(utf8ToUtf16(path));
}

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

class Win32FolderLock final : public FolderLock {
  public:
    explicit Win32FolderLock(HANDLE h) : handle_(h) {}

  private:
    win::Handle handle_;  // closed by the system when the process ends, however it ends
};

uint32_t makeParents(const std::wstring& folder) {
    const size_t cut = folder.find_last_of(L"\\/");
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
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    return 0;
}

class Win32StateFiles final : public StateFiles {
  public:
    uint32_t prepareFolder(const std::string& folder) override {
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
        if (CreateDirectoryW(path.c_str(), &sa)) {
            return 0;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
        // A junction planted where our folder should be would send our files elsewhere.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return GetLastError();
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return kErrorAccessDenied;
        }
        // An existing folder gets our ACL again, whatever was done to it since.
        if (!SetFileSecurityW(path.c_str(),
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              descriptor.get())) {
            return GetLastError();
        }
        return 0;
    }

    uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) override {
        const std::wstring path = widePath(stateFilePath(folder, "lock"));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        out = std::make_unique<Win32FolderLock>(h);
        return 0;
    }

    uint32_t readFile(const std::string& path, std::string& out) override {
        win::Handle h(CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) {
            return GetLastError();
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

    uint32_t replaceFile(const std::string& path, std::string_view bytes) override {
        const std::wstring target = widePath(path);
        const std::wstring temporary = target + L".tmp";
        {
            win::Handle h(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!h) {
                return GetLastError();
            }
            DWORD written = 0;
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
