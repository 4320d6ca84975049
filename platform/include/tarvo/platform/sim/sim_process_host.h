#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/platform/process_host.h"

namespace tarvo::platform::sim {

// An in-memory token and driver list with fault injection, for unit tests.
class SimProcessHost final : public ProcessHost {
  public:
    struct Privilege {
        std::string name;
        PrivilegeId id;
        uint32_t attributes = 0;
        bool nameReadable = true;
    };

    std::vector<std::string> kept = {"SeLoadDriverPrivilege", "SeChangeNotifyPrivilege"};
    // Every privilege the system knows, by name; the token holds those in `held`.
    std::vector<Privilege> known;
    std::vector<std::string> held;
    std::vector<std::string> unknownNames;  // lookups of these fail

    // Faults: a non-zero code makes the call fail with it.
    uint32_t openError = 0;
    uint32_t readError = 0;
    uint32_t adjustError = 0;
    std::string appliedDespiteFailure;     // what a failed adjustment reports it changed anyway
    std::optional<uint32_t> sizeOverride;  // the size the query reports instead of the real one

    // Drivers: base address to listed name; versions by the exact path asked for.
    std::vector<std::pair<uint64_t, std::u16string>> drivers;
    std::vector<uint64_t> unreadableDrivers;
    std::map<std::u16string, FileVersion> versions;
    bool enumFails = false;
    uint32_t extraNeededBytes = 0;  // a size report that is not a whole number of entries

    // What the code under test did.
    std::vector<std::vector<PrivilegeEntry>> adjustments;
    std::vector<std::u16string> versionReads;
    std::vector<size_t> enumCapacities;
    bool tokenOpen = false;

    std::vector<std::string> keptPrivileges() const override { return kept; }
    std::unique_ptr<ProcessToken> openProcessToken(uint32_t& error) override;
    bool enumDeviceDrivers(std::vector<uint64_t>& bases, uint32_t& neededBytes) override;
    bool deviceDriverFileName(uint64_t base, std::u16string& name) override;
    bool fileVersion(const std::u16string& path, FileVersion& version) override;

    // Adds a privilege the system knows, with the next free id, held by the token.
    void hold(const std::string& name, uint32_t attributes = 0);
};

}  // namespace tarvo::platform::sim
