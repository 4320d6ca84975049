/*
 * Gives the platform layer a POSIX file system. UTF-16 paths are converted to UTF-8 and passed to
 * open or mkdir, and failures come back as Windows-style codes through mapErrno. openAppend hands
 * out a PosixAppendFile that owns its descriptor and closes it when destroyed. nativeFileSystem
 * returns one shared instance.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/files.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

// Only missing-path and denied-access errnos are translated; any other errno passes through as its
// raw number.
uint32_t mapErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        default:
            return static_cast<uint32_t>(e);
    }
}

class PosixAppendFile final : public AppendFile {
  public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    ~PosixAppendFile() override { ::close(fd_); }
    PosixAppendFile(const PosixAppendFile&) = delete;
    PosixAppendFile& operator=(const PosixAppendFile&) = delete;

    bool write(std::string_view bytes) override {
        // O_APPEND makes each write land whole at the end, as a Windows append-only handle does.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A zero-byte or failed write returns false, and bytes from earlier rounds stay in the
            // file. A short write only trims the written prefix and loops.
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

  private:
    int fd_;
};

class PosixFileSystem final : public FileSystem {
  public:
    std::unique_ptr<AppendFile> openAppend(const std::u16string& path, uint32_t& error) override {
        const std::string native = utf16ToUtf8(path);
        // O_CREAT with mode 0640, reduced by the umask, makes a missing file. O_CLOEXEC keeps the
        // descriptor out of child processes.
        const int fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            error = mapErrno(errno);
            return nullptr;
        }
        error = 0;
        return std::make_unique<PosixAppendFile>(fd);
    }

    bool createDirectory(const std::u16string& path, uint32_t& error) override {
        const std::string native = utf16ToUtf8(path);
        if (::mkdir(native.c_str(), 0755) != 0) {
            // An existing path gets its own fixed code instead of going through mapErrno; error is
            // set on every return.
            error = errno == EEXIST ? 183u : mapErrno(errno);
            return false;
        }
        error = 0;
        return true;
    }
};

}  // namespace

const PathStyle& nativePathStyle() {
    return kPosixPaths;
}

FileSystem& nativeFileSystem() {
    static PosixFileSystem fs;
    return fs;
}

}  // namespace tarvo::platform
