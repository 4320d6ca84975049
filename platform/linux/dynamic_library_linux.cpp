// The dynamic-library port over dlopen. The search rules that stand in for LoadLibraryExW's are
// described in dynamic_library.h.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

class LinuxDynamicLibrary final : public DynamicLibrary {
  public:
    explicit LinuxDynamicLibrary(void* handle) : handle_(handle) {}
    ~LinuxDynamicLibrary() override { dlclose(handle_); }
    LinuxDynamicLibrary(const LinuxDynamicLibrary&) = delete;
    LinuxDynamicLibrary& operator=(const LinuxDynamicLibrary&) = delete;

    void* symbol(const char* name, uint32_t& error) override {
        void* address = dlsym(handle_, name);
        error = address != nullptr ? kErrorSuccess : kErrorProcNotFound;
        return address;
    }

    uint32_t lastError() const override { return static_cast<uint32_t>(errno); }

    WaitResult wait(void* handle, uint32_t timeoutMs) override {
        pollfd entry{static_cast<int>(reinterpret_cast<intptr_t>(handle)), POLLIN, 0};
        // 0xFFFFFFFF is Windows' INFINITE.
        const int timeout = timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs);
        const int ready = poll(&entry, 1, timeout);
        if (ready > 0) {
            return (entry.revents & POLLIN) != 0 ? WaitResult::signalled : WaitResult::failed;
        }
        // A signal cuts the wait short; callers wait in loops, so it counts as a time-out.
        if (ready == 0 || errno == EINTR) {
            return WaitResult::timedOut;
        }
        return WaitResult::failed;
    }

  private:
    void* handle_;
};

std::string applicationDirectory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) {
        return {};
    }
    path.resize(static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

std::string sharedObjectName(const std::string& name) {
    constexpr std::string_view kDll = ".dll";
    if (name.size() > kDll.size()) {
        std::string suffix = name.substr(name.size() - kDll.size());
        for (char& c : suffix) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (suffix == kDll) {
            return "lib" + name.substr(0, name.size() - kDll.size()) + ".so";
        }
    }
    return name;
}

// The system's own library directories, what System32 is on Windows: LD_LIBRARY_PATH and the
// working directory play no part, as the environment's PATH plays none there.
#if defined(__x86_64__)
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#else
constexpr const char* kMultiarch = nullptr;
#endif

std::vector<std::string> systemDirectories() {
    std::vector<std::string> directories;
    if (kMultiarch != nullptr) {
        directories.push_back(std::string("/lib/") + kMultiarch + "/");
        directories.push_back(std::string("/usr/lib/") + kMultiarch + "/");
    }
    directories.push_back("/lib/");
    directories.push_back("/usr/lib/");
    return directories;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Imports are bound at load, as Windows binds them, so a module that lacks one fails here.
void* openModule(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* search(const std::string& file, uint32_t flags) {
    constexpr uint32_t kNamed = kLoadLibrarySearchApplicationDir | kLoadLibrarySearchSystem32;
    if ((flags & kNamed) == 0) {
        // The default order: the program's directory, then wherever the system looks.
        const std::string local = applicationDirectory() + file;
        return openModule(exists(local) ? local : file);
    }
    std::vector<std::string> directories;
    if ((flags & kLoadLibrarySearchApplicationDir) != 0) {
        directories.push_back(applicationDirectory());
    }
    if ((flags & kLoadLibrarySearchSystem32) != 0) {
        for (std::string& directory : systemDirectories()) {
            directories.push_back(std::move(directory));
        }
    }
    for (const std::string& directory : directories) {
        const std::string path = directory + file;
        if (exists(path)) {
            // The first file found is the module, loadable or not, as on Windows.
            return openModule(path);
        }
    }
    return nullptr;
}

class LinuxDynamicLibraries final : public DynamicLibraries {
  public:
    std::unique_ptr<DynamicLibrary> load(std::u16string_view name, uint32_t flags,
                                         uint32_t& error) override {
        error = kErrorModNotFound;
        const std::string text = utf16ToUtf8(name);
        if (text.empty()) {
            return nullptr;
        }
        void* handle = text.find('/') != std::string::npos ? openModule(text)
                                                           : search(sharedObjectName(text), flags);
        if (handle == nullptr) {
            return nullptr;
        }
        error = kErrorSuccess;
        return std::make_unique<LinuxDynamicLibrary>(handle);
    }
};

}  // namespace

DynamicLibraries& nativeDynamicLibraries() {
    static LinuxDynamicLibraries libraries;
    return libraries;
}

}  // namespace tarvo::platform
