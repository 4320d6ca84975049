/*
 * Puts the Windows file system behind the portable FileSystem interface: files opened for
 * appending, directory creation and the Windows path style. Each call turns the UTF-16 path into a
 * wide string, reports GetLastError on failure and sets error to 0 on success.
 */
#include "tarvo/platform/files.h"

#include "win.h"

namespace tarvo::platform {

namespace {

class Win32AppendFile final : public AppendFile {
  public:
    explicit Win32AppendFile(HANDLE h) : handle_(h) {}
    bool write(std::string_view bytes) override {
        DWORD written = 0;
        return WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) != FALSE;
    }

  private:
    win::Handle handle_;
};

class Win32FileSystem final : public FileSystem {
  public:
    std::unique_ptr<AppendFile> openAppend(const std::u16string& path, uint32_t& error) override {
        const std::wstring w = win::wide(path);
        // OPEN_ALWAYS creates a missing file and keeps an existing one; with FILE_APPEND_DATA as
        // the only access, each write lands at the current end, and the share flags let other
        // handles read and write meanwhile.
        HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32AppendFile>(h);
    }

    bool createDirectory(const std::u16string& path, uint32_t& error) override {
        const std::wstring w = win::wide(path);
        // A directory that already exists fails here with its error code instead of counting as
        // success.
        if (!CreateDirectoryW(w.c_str(), nullptr)) {
            error = GetLastError();
            return false;
        }
        error = 0;
        return true;
    }
};

}  // namespace

const PathStyle& nativePathStyle() {
    return kWindowsPaths;
}

FileSystem& nativeFileSystem() {
    static Win32FileSystem fs;
    return fs;
}

}  // namespace tarvo::platform
