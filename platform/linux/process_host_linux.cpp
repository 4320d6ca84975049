#include <cap-ng.h>
#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/process_host.h"

namespace tarvo::platform {

namespace {

// Capabilities stand in for privileges: the identifier is the capability number and the
// attributes say which of the thread's sets hold it.
constexpr uint32_t kInEffective = 0x1;
constexpr uint32_t kInPermitted = 0x2;
constexpr uint32_t kInInheritable = 0x8;
constexpr uint32_t kInBounding = 0x10;
constexpr uint32_t kInAmbient = 0x20;
constexpr std::string_view kCapPrefix = "cap_";

unsigned lastCapability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    unsigned last = 0;
    if (!(in >> last)) {
        last = CAP_LAST_CAP;
    }
    return last;
}

// Capabilities and the bounding set belong to each thread, and libcap-ng sets only the calling
// one's: every other thread of the process is made to copy the caller's state from a signal
// handler, with raw system calls only.
struct ThreadCopy {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    uint64_t dropBounding = 0;
    std::atomic<pid_t> target{0};  // the thread being waited for; a late one does nothing
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
};
std::atomic<ThreadCopy*> g_copy{nullptr};

void copyCallerState(int) {
    const int savedErrno = errno;
    ThreadCopy* copy = g_copy.load();
    if (copy != nullptr && copy->target.load() == static_cast<pid_t>(syscall(SYS_gettid))) {
        int rc = 0;
        // The bounding set goes first, while this thread still has the right to shrink it.
        for (int cap = 0; cap < 64; ++cap) {
            if ((copy->dropBounding >> cap & 1) != 0 && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 &&
                prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                rc = errno;
            }
        }
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capset, &header, copy->data) != 0 ||
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            rc = errno;
        }
        copy->result.store(rc);
        copy->done.store(true);
    }
    errno = savedErrno;
}

std::set<pid_t> otherThreads() {
    std::set<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tids;
    }
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    while (const dirent* entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0 && tid != self) {
            tids.insert(tid);
        }
    }
    closedir(dir);
    return tids;
}

// Whether the thread blocks the signal, from its status (a thread gone meanwhile does not).
bool blocks(pid_t tid, int signal) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("SigBlk:")) {
            const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1) & 1) != 0;
        }
    }
    return false;
}

// Gives every other thread the calling thread's capabilities, bounding set and
// no-new-privileges; 0 or the error code. Threads a hardened thread starts inherit its state,
// so listing again until no thread is new covers threads started meanwhile.
uint32_t copyToOtherThreads(unsigned lastCap) {
    // Static, so a handler that runs after a timed-out wait still writes to live memory.
    static ThreadCopy copy;
    copy.dropBounding = 0;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header, copy.data) != 0) {
        return static_cast<uint32_t>(errno);
    }
    for (unsigned cap = 0; cap <= lastCap && cap < 64; ++cap) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 0) {
            copy.dropBounding |= uint64_t{1} << cap;
        }
    }
    const int signal = SIGRTMIN + 4;
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = copyCallerState;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, &previous) != 0) {
        return static_cast<uint32_t>(errno);
    }
    g_copy.store(&copy);
    uint32_t error = 0;
    bool timedOut = false;
    std::set<pid_t> done;
    // Every thread is tried, so that one that cannot take the signal leaves no other behind.
    for (bool found = true; found;) {
        found = false;
        for (const pid_t tid : otherThreads()) {
            if (!done.insert(tid).second) {
                continue;
            }
            found = true;
            copy.done.store(false);
            copy.target.store(tid);
            if (syscall(SYS_tgkill, getpid(), tid, signal) != 0) {
                continue;  // gone meanwhile
            }
            // A thread just created blocks every signal for a moment and takes it after; one
            // that still blocks it later never will (a sanitizer's own thread).
            const timespec pause{0, 1000000};
            for (int waited = 0; !copy.done.load() && waited < 2000; ++waited) {
                if (waited == 100 && blocks(tid, signal)) {
                    break;
                }
                nanosleep(&pause, nullptr);
            }
            uint32_t result = 0;
            if (!copy.done.load()) {
                timedOut = true;
                result = kErrorGenFailure;
            } else {
                result = static_cast<uint32_t>(copy.result.load());
            }
            if (error == 0) {
                error = result;
            }
        }
    }
    g_copy.store(nullptr);
    // A signal still pending on a slow thread would kill the process under the default action;
    // the handler stays then, and does nothing.
    if (!timedOut) {
        sigaction(signal, &previous, nullptr);
    }
    return error;
}

// A thread's capability sets and no-new-privileges flag, as /proc shows them.
struct ThreadState {
    uint64_t inheritable = 0, permitted = 0, effective = 0, bounding = 0, ambient = 0;
    int noNewPrivs = -1;
    bool operator==(const ThreadState&) const = default;
};

std::optional<ThreadState> readThreadState(const std::string& statusPath) {
    std::ifstream in(statusPath);
    ThreadState s;
    int seen = 0;
    std::string line;
    while (std::getline(in, line)) {
        const auto field = [&](std::string_view key, uint64_t& value) {
            if (line.starts_with(key)) {
                value = std::strtoull(line.c_str() + key.size(), nullptr, 16);
                ++seen;
            }
        };
        field("CapInh:", s.inheritable);
        field("CapPrm:", s.permitted);
        field("CapEff:", s.effective);
        field("CapBnd:", s.bounding);
        field("CapAmb:", s.ambient);
        if (line.starts_with("NoNewPrivs:")) {
            s.noNewPrivs = std::atoi(line.c_str() + 11);
            ++seen;
        }
    }
    return seen == 6 ? std::optional(s) : std::nullopt;
}

// Which threads a failed hardening reached, measured rather than assumed: "applied to H of N
// threads", then those it left as they were and those it changed only in part; empty when no
// thread changed.
std::string describeReach(const ThreadState& target, const ThreadState& before) {
    std::string untouched, partly;
    int total = 0, hardened = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return "applied to an unknown number of threads";
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const auto state =
            readThreadState(std::string("/proc/self/task/") + entry->d_name + "/status");
        if (!state) {
            continue;  // gone meanwhile
        }
        ++total;
        if (*state == target) {
            ++hardened;
        } else {
            std::string& list = *state == before ? untouched : partly;
            list += (list.empty() ? "" : " ") + std::string(entry->d_name);
        }
    }
    closedir(dir);
    if (hardened == 0 && partly.empty()) {
        return {};
    }
    std::string text =
        "applied to " + std::to_string(hardened) + " of " + std::to_string(total) + " threads";
    if (!partly.empty()) {
        text += ", in part to thread(s) " + partly;
    }
    if (!untouched.empty()) {
        text += ", not to thread(s) " + untouched;
    }
    return text;
}

class CapabilityToken final : public ProcessToken {
  public:
    bool lookupPrivilegeValue(const std::string& name, PrivilegeId& id) override {
        if (!name.starts_with(kCapPrefix)) {
            return false;
        }
        const int cap = capng_name_to_capability(name.c_str() + kCapPrefix.size());
        if (cap < 0) {
            return false;
        }
        id = {static_cast<uint32_t>(cap), 0};
        return true;
    }

    uint32_t privilegesSize() override {
        // The layout the Windows token reports: a count, then 12 bytes per entry.
        return 4 + 12 * static_cast<uint32_t>(held().size());
    }

    bool readPrivileges(uint32_t, std::vector<PrivilegeEntry>& entries, uint32_t& error) override {
        if (capng_get_caps_process() != 0) {
            error = static_cast<uint32_t>(errno);
            return false;
        }
        entries = held();
        return true;
    }

    bool lookupPrivilegeName(PrivilegeId id, std::u16string& name) override {
        const char* text = capng_capability_to_name(id.lowPart);
        if (text == nullptr) {
            return false;
        }
        const std::string full = std::string(kCapPrefix) + text;
        name.assign(full.begin(), full.end());
        return true;
    }

    // Leaves the kept capabilities in the sets that held them, empties the inheritable and
    // ambient sets (children get only what the bounding set allows uid 0), and forbids any
    // later gain through exec.
    bool adjustPrivileges(const std::vector<PrivilegeEntry>& entries, uint32_t& error) override {
        appliedDespiteFailure_.clear();
        const std::optional<ThreadState> before = readThreadState("/proc/thread-self/status");
        ThreadState target;
        target.noNewPrivs = 1;
        capng_clear(CAPNG_SELECT_ALL);
        for (const auto& e : entries) {
            if (e.attributes & kPrivilegeRemoved) {
                continue;
            }
            const auto add = [&](uint32_t bit, capng_type_t type, uint64_t& set) {
                if (e.attributes & bit) {
                    capng_update(CAPNG_ADD, type, e.id.lowPart);
                    set |= uint64_t{1} << e.id.lowPart;
                }
            };
            add(kInEffective, CAPNG_EFFECTIVE, target.effective);
            add(kInPermitted, CAPNG_PERMITTED, target.permitted);
            add(kInBounding, CAPNG_BOUNDING_SET, target.bounding);
        }
        if (capng_apply(CAPNG_SELECT_ALL) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            error = errno != 0 ? static_cast<uint32_t>(errno) : kErrorGenFailure;
        } else {
            error = copyToOtherThreads(lastCapability());
        }
        if (error != 0) {
            // None of it can be taken back: say exactly how far it went.
            appliedDespiteFailure_ =
                before ? describeReach(target, *before) : "applied to an unknown number of threads";
        }
        return error == 0;
    }

    std::string appliedDespiteFailure() override { return appliedDespiteFailure_; }

  private:
    std::string appliedDespiteFailure_;

    std::vector<PrivilegeEntry> held() {
        std::vector<PrivilegeEntry> entries;
        if (capng_get_caps_process() != 0) {
            return entries;
        }
        const unsigned last = lastCapability();
        for (unsigned cap = 0; cap <= last; ++cap) {
            uint32_t attributes = 0;
            const auto mark = [&](capng_type_t type, uint32_t bit) {
                if (capng_have_capability(type, cap) == 1) {
                    attributes |= bit;
                }
            };
            mark(CAPNG_EFFECTIVE, kInEffective);
            mark(CAPNG_PERMITTED, kInPermitted);
            mark(CAPNG_INHERITABLE, kInInheritable);
            mark(CAPNG_BOUNDING_SET, kInBounding);
            mark(CAPNG_AMBIENT, kInAmbient);
            if (attributes != 0) {
                entries.push_back({{cap, 0}, attributes});
            }
        }
        return entries;
    }
};

class LinuxProcessHost final : public ProcessHost {
  public:
    // The TUN devices, addresses and routes of both data planes need only this one; the
    // service stays uid 0, so its root-owned files and sockets need nothing more.
    std::vector<std::string> keptPrivileges() const override { return {"cap_net_admin"}; }

    std::unique_ptr<ProcessToken> openProcessToken(uint32_t& error) override {
        if (capng_get_caps_process() != 0) {
            error = static_cast<uint32_t>(errno);
            return nullptr;
        }
        error = 0;
        return std::make_unique<CapabilityToken>();
    }

    // Linux keeps no list of Windows kernel drivers with version resources: NetKVM can never
    // be found, so the check ends here without a word.
    bool enumDeviceDrivers(std::vector<uint64_t>&, uint32_t&) override { return false; }
    bool deviceDriverFileName(uint64_t, std::u16string&) override { return false; }
    bool fileVersion(const std::u16string&, FileVersion&) override { return false; }
};

}  // namespace

ProcessHost& nativeProcessHost() {
    static LinuxProcessHost host;
    return host;
}

}  // namespace tarvo::platform
