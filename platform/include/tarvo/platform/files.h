#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::platform {

// How the system spells directory paths. Windows: backslash, and both slashes separate;
// Linux: only the forward slash exists.
struct PathStyle {
    char16_t separator;
    bool backslashSeparates;

    bool isSeparator(char16_t c) const { return c == u'/' || (backslashSeparates && c == u'\\'); }
};

inline constexpr PathStyle kWindowsPaths{u'\\', true};
inline constexpr PathStyle kPosixPaths{u'/', false};

const PathStyle& nativePathStyle();

class AppendFile {
  public:
    virtual ~AppendFile() = default;
    // One synchronous write of all bytes; false on failure.
    virtual bool write(std::string_view bytes) = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // Opens for appending only, creating the file when missing, shared for reading and
    // writing by others. Null and the system error code on failure.
    virtual std::unique_ptr<AppendFile> openAppend(const std::u16string& path, uint32_t& error) = 0;
    // Creates one directory; false (with the error code) when it exists or cannot be made.
    virtual bool createDirectory(const std::u16string& path, uint32_t& error) = 0;
};

FileSystem& nativeFileSystem();

}  // namespace tarvo::platform
