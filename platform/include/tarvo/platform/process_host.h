#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::platform {

// A privilege's locally unique identifier, as the token reports it.
struct PrivilegeId {
    uint32_t lowPart = 0;
    int32_t highPart = 0;
    bool operator==(const PrivilegeId&) const = default;
};

// Attribute that removes a privilege from the token for the life of the process.
inline constexpr uint32_t kPrivilegeRemoved = 0x4;

struct PrivilegeEntry {
    PrivilegeId id;
    uint32_t attributes = 0;
};

// The current process's token, opened for query and adjustment; closed when destroyed.
class ProcessToken {
  public:
    virtual ~ProcessToken() = default;
    // False when the name is unknown to the system.
    virtual bool lookupPrivilegeValue(const std::string& name, PrivilegeId& id) = 0;
    // Bytes the privilege list needs, as the size query reports them (0 when it reports none).
    virtual uint32_t privilegesSize() = 0;
    // Reads the list through a zeroed buffer of `size` bytes; false and the error code.
    virtual bool readPrivileges(uint32_t size, std::vector<PrivilegeEntry>& entries,
                                uint32_t& error) = 0;
    // The privilege's name as read into a buffer of 64 characters; false when it cannot be read.
    virtual bool lookupPrivilegeName(PrivilegeId id, std::u16string& name) = 0;
    // Applies the whole list (without disabling all); false and the error code.
    virtual bool adjustPrivileges(const std::vector<PrivilegeEntry>& entries, uint32_t& error) = 0;
    // After a failed adjustPrivileges: what it changed all the same, for the log line; empty
    // when it changed nothing.
    virtual std::string appliedDespiteFailure() { return {}; }
};

struct FileVersion {
    uint32_t ms = 0;  // major << 16 | minor
    uint32_t ls = 0;  // build << 16 | revision
};

// What the start-up checks and the hardening need of the process and its host.
class ProcessHost {
  public:
    virtual ~ProcessHost() = default;
    // Names of the privileges the service keeps, in order; the first one is essential.
    virtual std::vector<std::string> keptPrivileges() const = 0;
    // Null and the error code when the token cannot be opened.
    virtual std::unique_ptr<ProcessToken> openProcessToken(uint32_t& error) = 0;
    // Lists the base addresses of the loaded kernel drivers into `bases` (its size is the
    // capacity, possibly 0) and reports the bytes the whole list needs, 8 per entry.
    virtual bool enumDeviceDrivers(std::vector<uint64_t>& bases, uint32_t& neededBytes) = 0;
    // The driver's file name as read into a buffer of 260 characters.
    virtual bool deviceDriverFileName(uint64_t base, std::u16string& name) = 0;
    // The fixed file version from the file's version resource.
    virtual bool fileVersion(const std::u16string& path, FileVersion& version) = 0;
};

ProcessHost& nativeProcessHost();

}  // namespace tarvo::platform
