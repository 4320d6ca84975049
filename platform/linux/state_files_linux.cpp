/*
 * Keeps the service's state in a folder that only the effective user may write to. prepareFolder
 * creates the folder with mode 0700, checks its type and owner through a descriptor opened without
 * following links, tightens its mode and moves aside any entry that fails the trust test.
 * lockFolder takes an exclusive, non-blocking flock on a "lock" file, so a second process using
 * the same folder fails at once. replaceFile writes a temporary file, syncs it and renames it over
 * the target, so a reader sees either the old content or the new. Failures come back as
 * Windows-style codes through mapErrno; an errno with no mapping passes through as its own number.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/state_files.h"

namespace tarvo::platform {

namespace {

// EWOULDBLOCK is what flock with LOCK_NB reports when another descriptor holds the lock, so a
// folder already in use reads as a sharing violation.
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

// Owns one descriptor and closes it at most once: close() sets it to -1, so the destructor then
// leaves it alone, and a negative descriptor from a failed open is never closed.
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

// The flock lives exactly as long as this object: destroying it closes the descriptor and so
// releases the lock.
class PosixFolderLock final : public FolderLock {
  public:
    explicit PosixFolderLock(int fd) : fd_(fd) {}

  private:
    Fd fd_;  // the lock goes with the descriptor, also when the process is killed
};

// For example, "a/b" gives "a", "/a" gives "/", "a" gives "." and "a/" gives "a". "/" gives "/"
// again, and that is what ends the recursion in makeDirectories.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates only the missing levels, from the top down, each with mode 0700. lstat counts an
// existing link as present, so the link is not followed here and is later refused by the
// O_NOFOLLOW open. EEXIST from mkdir is accepted, because another process may create the same
// level at the same moment.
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

// Loops over short writes and retries after EINTR. A write that returns 0 is reported as EIO, so
// the loop cannot spin forever.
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

// Why a file in the state folder cannot be trusted, or empty: only a plain file with one
// name, of this user, that no one else may write was written by the service.
std::string distrust(const struct stat& st) {
    // For example, a file with mode 0664 fails the 022 test, which rejects group or other write
    // permission, and is reported as "mode 0664". A link count other than 1 means the file also
    // has another name, possibly outside this folder.
    if (!S_ISREG(st.st_mode)) {
        return S_ISLNK(st.st_mode) ? "a link" : "not a plain file";
    }
    if (st.st_uid != ::geteuid()) {
        return "owner " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("mode ") + mode;
    }
    if (st.st_nlink != 1) {
        return std::to_string(st.st_nlink) + " names";
    }
    return {};
}

uint32_t setAsideUntrusted(int dir, std::vector<SetAsideFile>& setAside) {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is listed instead. The caller's descriptor stays open for fstatat and renameat2.
    const int listed = ::dup(dir);
    if (listed < 0) {
        return mapErrno(errno);
    }
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
        const int e = errno;
        ::close(listed);
        return mapErrno(e);
    }
    std::vector<std::pair<std::string, std::string>> untrusted;
    uint32_t result = 0;
    // readdir returns null both at the end and on an error. errno is cleared before each call so
    // that the two can be told apart afterwards.
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || isSetAsideName(name)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                result = mapErrno(errno);
            }
            continue;
        }
        if (std::string reason = distrust(st); !reason.empty()) {
            untrusted.emplace_back(name, std::move(reason));
        }
        errno = 0;
    }
    if (errno != 0) {
        result = mapErrno(errno);
    }
    ::closedir(d);
    // Renames happen only after the listing is closed, so moving entries cannot disturb readdir.
    // The result is the last listing or stat error, or kErrorAccessDenied when any file could not
    // be moved.
    for (auto& [name, reason] : untrusted) {
        SetAsideFile file{name, reason, {}, 0};
        // Never over another file: the first free name.
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string to = setAsideName(name, attempt);
            if (::renameat2(dir, name.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
                file.movedTo = to;
                break;
            }
            file.error = mapErrno(errno);
            if (errno != EEXIST) {
                break;
            }
        }
        if (file.movedTo.empty()) {
            result = kErrorAccessDenied;
        } else {
            file.error = 0;
        }
        setAside.push_back(std::move(file));
    }
    return result;
}

class PosixStateFiles final : public StateFiles {
  public:
    uint32_t prepareFolder(const std::string& folder,
                           std::vector<SetAsideFile>& setAside) override {
        setAside.clear();
        // setAside is emptied before anything else, so an early return never leaves entries from
        // an earlier call.
        if (folder.empty()) {
            return kErrorFileNotFound;
        }
        if (uint32_t error = makeDirectories(folder)) {
            return error;
        }
        // Opened without following a link, and checked and tightened through that descriptor,
        // so that what is checked is what is used. Another user's folder, or a link planted
        // where ours should be, is not ours to use.
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) {
            return errno == ELOOP || errno == ENOTDIR ? kErrorAccessDenied : mapErrno(errno);
        }
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) {
            return mapErrno(errno);
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            return kErrorAccessDenied;
        }
        // fchmod runs only when the mode differs from 0700, so a folder that is already right
        // needs no change.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
            return mapErrno(errno);
        }
        // Now nobody else can add or replace a file here; what others put here before is set
        // aside, never read.
        return setAsideUntrusted(dir.get(), setAside);
    }

    uint32_t lockFolder(const std::string& folder, std::unique_ptr<FolderLock>& out) override {
        const std::string path = stateFilePath(folder, "lock");
        // Created with mode 0600 and never followed through a link. LOCK_NB makes a second
        // instance fail immediately instead of waiting for the first to exit.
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
        // out is cleared only after the open succeeds. After a read error it holds whatever part
        // of the file was read before the error.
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
        // The temporary sits beside the target, so the rename stays on one filesystem and replaces
        // the target in a single step. O_TRUNC discards any leftover from an earlier failed
        // attempt.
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
            // fsync comes before the rename, so the target's name never points to data that is not
            // yet on the disk. Checking close also catches a write error that is reported late.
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
        // A plain rename, so an existing file at `to` is replaced without any warning.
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

// For example, "/var/lib/tarvo" and "lock" give "/var/lib/tarvo/lock"; a folder given as "/x/"
// gives "/x/lock" with no doubled slash.
std::string stateFilePath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace tarvo::platform
