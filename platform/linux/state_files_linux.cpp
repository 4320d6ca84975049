#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/state_files.h"

namespace tarvo::platform {

namespace {

uint32_t mapErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EWOULDBLOCK:
            return kErrorSharingViolation;
        default:
            return static_cast<uint32_t>(e);
    }
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the close's own error (a delayed write error shows here).
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

class PosixFolderLock final : public FolderLock {
  public:
    explicit PosixFolderLock(int fd) : fd_(fd) {}

  private:
    Fd fd_;  // the lock goes with the descriptor, also when the process is killed
};

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

uint32_t makeDirectories(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return mapErrno(errno);
    }
    const std::string parent = parentOf(folder);
    if (parent != folder) {
        if (uint32_t error = makeDirectories(parent)) {
            return error;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return mapErrno(errno);
    }
    return 0;
}

uint32_t writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return mapErrno(n < 0 ? errno : EIO);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

class PosixStateFiles final : public StateFiles {
  public:
    uint32_t prepareFolder(const std::string& folder) override {
        if (folder.empty()) {
            return kErrorFileNotFound;
        }
        if (uint32_t error = makeDirectories(folder)) {
            return error;
        }
        // Another user's folder, or a link planted where ours should be, is not ours to use.
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            return mapErrno(errno);
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            return kErrorAccessDenied;
        }
        if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
            return mapErrno(errno);
        }
        return 0;
    }

    uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) override {
        const std::string path = stateFilePath(folder, "lock");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return mapErrno(errno);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            return mapErrno(e);
        }
        out = std::make_unique<PosixFolderLock>(fd);
        return 0;
    }

    uint32_t readFile(const std::string& path, std::string& out) override {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            return mapErrno(errno);
        }
        out.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return mapErrno(errno);
            }
            if (n == 0) {
                return 0;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }

    uint32_t replaceFile(const std::string& path, std::string_view bytes) override {
        const std::string temporary = path + ".tmp";
        {
            Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         0600));
            if (fd.get() < 0) {
                return mapErrno(errno);
            }
            if (uint32_t error = writeAll(fd.get(), bytes)) {
                ::unlink(temporary.c_str());
                return error;
            }
            if (::fsync(fd.get()) != 0 || fd.close() != 0) {
                const int e = errno;
                ::unlink(temporary.c_str());
                return mapErrno(e);
            }
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int e = errno;
            ::unlink(temporary.c_str());
            return mapErrno(e);
        }
        // The rename itself is durable only once the folder's entry is on the disk.
        Fd folder(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) {
            ::fsync(folder.get());
        }
        return 0;
    }

    uint32_t renameFile(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : mapErrno(errno);
    }
};

}  // namespace

StateFiles& nativeStateFiles() {
    static PosixStateFiles files;
    return files;
}

std::string defaultStateFolder() {
    return "/var/lib/tarvo";
}

std::string stateFilePath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace tarvo::platform
