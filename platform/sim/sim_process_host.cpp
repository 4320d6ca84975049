/*
 * Simulates a process token and kernel driver queries for tests, driven entirely by public fields
 * on SimProcessHost. openProcessToken hands out a SimToken that keeps a reference to the host and
 * sets tokenOpen for its lifetime. Its methods read and change the host's known privilege list and
 * held names, or return the injected error when the matching error field is nonzero. Driver
 * enumeration, file name and version lookups read drivers, unreadableDrivers and versions, and
 * record each requested capacity or path. The host must outlive any token it hands out.
 */
#include "tarvo/platform/sim/sim_process_host.h"

#include <algorithm>

namespace tarvo::platform::sim {

namespace {

class SimToken final : public ProcessToken {
  public:
    // The constructor and destructor toggle tokenOpen, so a test can check that the token was
    // released.
    explicit SimToken(SimProcessHost& host) : host_(host) { host_.tokenOpen = true; }
    ~SimToken() override { host_.tokenOpen = false; }

    // A name fails when it is unknown or listed in unknownNames, which lets a test make a known
    // privilege unresolvable.
    bool lookupPrivilegeValue(const std::string& name, PrivilegeId& id) override {
        const auto* p = find(name);
        if (p == nullptr ||
            std::count(host_.unknownNames.begin(), host_.unknownNames.end(), name)) {
            return false;
        }
        id = p->id;
        return true;
    }

    // Returns the configured names only while an adjust error is set; otherwise it returns an
    // empty string.
    std::string appliedDespiteFailure() override {
        return host_.adjustError != 0 ? host_.appliedDespiteFailure : std::string();
    }

    // For example, two held privileges give 4 + 2 * 12 = 28 bytes unless sizeOverride is set.
    uint32_t privilegesSize() override {
        // A count followed by 12-byte entries, as the token information is laid out.
        return host_.sizeOverride.value_or(4 + 12 * static_cast<uint32_t>(host_.held.size()));
    }

    // The size argument is ignored, and entries follow the order of held. Each held name must also
    // be in known, as hold arranges, because the lookup result is used directly.
    bool readPrivileges(uint32_t, std::vector<PrivilegeEntry>& entries, uint32_t& error) override {
        if (host_.readError != 0) {
            error = host_.readError;
            return false;
        }
        entries.clear();
        for (const auto& name : host_.held) {
            const auto* p = find(name);
            entries.push_back({p->id, p->attributes});
        }
        return true;
    }

    // Only entries with nameReadable answer, and the narrow name is widened char by char into
    // UTF-16.
    bool lookupPrivilegeName(PrivilegeId id, std::u16string& name) override {
        for (const auto& p : host_.known) {
            if (p.id == id && p.nameReadable) {
                name.assign(p.name.begin(), p.name.end());
                return true;
            }
        }
        return false;
    }

    // Every request is logged before the error check, so failed adjustments are recorded too.
    bool adjustPrivileges(const std::vector<PrivilegeEntry>& entries, uint32_t& error) override {
        host_.adjustments.push_back(entries);
        if (host_.adjustError != 0) {
            error = host_.adjustError;
            return false;
        }
        // Only entries flagged kPrivilegeRemoved change state, and each drops its name from held.
        // Other attribute changes leave held as it is.
        for (const auto& e : entries) {
            if (e.attributes & kPrivilegeRemoved) {
                for (auto& p : host_.known) {
                    if (p.id == e.id) {
                        std::erase(host_.held, p.name);
                    }
                }
            }
        }
        return true;
    }

  private:
    const SimProcessHost::Privilege* find(const std::string& name) const {
        for (const auto& p : host_.known) {
            if (p.name == name) {
                return &p;
            }
        }
        return nullptr;
    }

    SimProcessHost& host_;
};

}  // namespace

std::unique_ptr<ProcessToken> SimProcessHost::openProcessToken(uint32_t& error) {
    if (openError != 0) {
        error = openError;
        return nullptr;
    }
    error = 0;
    return std::make_unique<SimToken>(*this);
}

// The capacity is recorded on every call, including calls that fail.
bool SimProcessHost::enumDeviceDrivers(std::vector<uint64_t>& bases, uint32_t& neededBytes) {
    enumCapacities.push_back(bases.size());
    if (enumFails) {
        return false;
    }
    // The needed size counts 8 bytes per driver plus extraNeededBytes; for example, 3 drivers with
    // no extra gives 24. Only as many bases as the vector holds are copied, so a short vector
    // receives a prefix of the list.
    neededBytes = static_cast<uint32_t>(8 * drivers.size()) + extraNeededBytes;
    for (size_t i = 0; i < bases.size() && i < drivers.size(); ++i) {
        bases[i] = drivers[i].first;
    }
    return true;
}

// An unreadable base fails even when it is listed in drivers.
bool SimProcessHost::deviceDriverFileName(uint64_t base, std::u16string& name) {
    if (std::count(unreadableDrivers.begin(), unreadableDrivers.end(), base)) {
        return false;
    }
    for (const auto& [b, n] : drivers) {
        if (b == base) {
            name = n;
            return true;
        }
    }
    return false;
}

// Each requested path is recorded before the lookup, including paths that miss.
bool SimProcessHost::fileVersion(const std::u16string& path, FileVersion& version) {
    versionReads.push_back(path);
    const auto it = versions.find(path);
    if (it == versions.end()) {
        return false;
    }
    version = it->second;
    return true;
}

void SimProcessHost::hold(const std::string& name, uint32_t attributes) {
    Privilege p;
    p.name = name;
    // Ids start at 2 and rise with the size of known, so the first held privilege gets {2, 0} and
    // the next {3, 0}.
    p.id = {static_cast<uint32_t>(known.size() + 2), 0};
    p.attributes = attributes;
    known.push_back(p);
    held.push_back(name);
}

}  // namespace tarvo::platform::sim
