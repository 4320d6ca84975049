#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {

// Load flags, with the values LoadLibraryExW gives them.
inline constexpr uint32_t kLoadWithAlteredSearchPath = 0x00000008;
inline constexpr uint32_t kLoadLibrarySearchApplicationDir = 0x00000200;
inline constexpr uint32_t kLoadLibrarySearchSystem32 = 0x00000800;

enum class WaitResult { signalled, timedOut, failed };

// One loaded module; destroying it frees the module, so every pointer taken from it must be
// dropped first.
class DynamicLibrary {
  public:
    virtual ~DynamicLibrary() = default;
    // The export's address, or null and 127 when the module has none of that name.
    virtual void* symbol(const char* name, uint32_t& error) = 0;
    // The calling thread's last error as the module's functions leave it: GetLastError() on
    // Windows, errno on Linux (where our stand-ins put the Windows code there).
    virtual uint32_t lastError() const = 0;
    // Waits at most timeoutMs for a waitable handle the module handed out to become signalled:
    // an event HANDLE on Windows, a pollable file descriptor (cast to a pointer) on Linux.
    virtual WaitResult wait(void* handle, uint32_t timeoutMs) = 0;
};

class DynamicLibraries {
  public:
    virtual ~DynamicLibraries() = default;
    // Loads a module as LoadLibraryExW(name, nullptr, flags) would. Null and the error code on
    // failure: 126 when the module (or one it needs) cannot be found or loaded.
    virtual std::unique_ptr<DynamicLibrary> load(std::u16string_view name, uint32_t flags,
                                                 uint32_t& error) = 0;
};

// The system's loader. On Linux a name without a "/" is looked for by these rules, which stand
// in for the Windows search order:
// - "x.dll" means the shared library "libx.so", so a caller names the same module on both
//   systems; any other name is taken as it is;
// - the application directory is the directory of the running executable (/proc/self/exe),
//   where the build puts the stand-ins beside the programs that load them;
// - with kLoadLibrarySearchApplicationDir or kLoadLibrarySearchSystem32 set, only the named
//   places are searched, in that order: the application directory, then the system's own
//   library directories (/lib and /usr/lib and their multiarch folders; never LD_LIBRARY_PATH
//   or the working directory); the first file found is the module, loadable or not;
// - with neither flag set, the application directory, then dlopen's own search;
// - a name with a "/" is loaded from that path only.
DynamicLibraries& nativeDynamicLibraries();

}  // namespace tarvo::platform
