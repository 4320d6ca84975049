// The dynamic-library port over LoadLibraryExW.
#include "tarvo/platform/dynamic_library.h"
#include "win.h"

namespace tarvo::platform {

namespace {

// Owns one module handle from LoadLibraryExW; copying is deleted, so the destructor's FreeLibrary
// runs exactly once for each successful load.
class WindowsDynamicLibrary final : public DynamicLibrary {
  public:
    explicit WindowsDynamicLibrary(HMODULE module) : module_(module) {}
    ~WindowsDynamicLibrary() override { FreeLibrary(module_); }
    WindowsDynamicLibrary(const WindowsDynamicLibrary&) = delete;
    WindowsDynamicLibrary& operator=(const WindowsDynamicLibrary&) = delete;

    // On a missing export this returns null with GetLastError in error; on success it sets error
    // to kErrorSuccess, so callers can test error alone.
    void* symbol(const char* name, uint32_t& error) override {
        FARPROC address = GetProcAddress(module_, name);
        if (address == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = kErrorSuccess;
        return reinterpret_cast<void*>(address);
    }

    // Returns the calling thread's last Win32 error, so it only means something when read right
    // after the failing call on that same thread.
    uint32_t lastError() const override { return GetLastError(); }

    // The handle is a kernel object passed as void*; an abandoned mutex and WAIT_FAILED both fall
    // to the default case and come back as failed.
    WaitResult wait(void* handle, uint32_t timeoutMs) override {
        switch (WaitForSingleObject(static_cast<HANDLE>(handle), timeoutMs)) {
            case WAIT_OBJECT_0:
                return WaitResult::signalled;
            case WAIT_TIMEOUT:
                return WaitResult::timedOut;
            default:
                return WaitResult::failed;
        }
    }

  private:
    HMODULE module_;
};

class WindowsDynamicLibraries final : public DynamicLibraries {
  public:
    std::unique_ptr<DynamicLibrary> load(std::u16string_view name, uint32_t flags,
                                         uint32_t& error) override {
        const std::wstring path = win::wide(name);
        // The flags go unchanged to LoadLibraryExW, so the caller chooses the search rules; a
        // failure leaves GetLastError in error and returns null.
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, flags);
        if (module == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = kErrorSuccess;
        return std::make_unique<WindowsDynamicLibrary>(module);
    }
};

}  // namespace

DynamicLibraries& nativeDynamicLibraries() {
    // One stateless loader shared by the whole process; each load returns its own owning
    // DynamicLibrary.
    static WindowsDynamicLibraries libraries;
    return libraries;
}

}  // namespace tarvo::platform
