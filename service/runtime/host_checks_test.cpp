/*
 * Drives the three checks through a simulated service manager and process host. Their fields
 * choose what each query returns or make it fail, and they record each call: the capacities
 * passed, the version paths read, the adjustments made and whether the token is still open. Tests
 * compare the exact log lines with the expected ones, and most of them loop over a table of cases,
 * naming each case on failure. The hardening tests start from a token built like an elevated
 * administrator's and also check what the simulated token still holds afterward.
 */
#include "service/runtime/host_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarvo/platform/sim/sim_process_host.h"
#include "tarvo/platform/sim/sim_service_manager.h"

namespace tarvo::tunnel {
namespace {

using platform::FileVersion;
using platform::sim::SimProcessHost;
using platform::sim::SimServiceManager;
using Lines = std::vector<std::string>;

// Collects each logged line in order.
struct Recorder {
    Lines lines;
    Logger logger() {
        return [this](const std::string& text) { lines.push_back(text); };
    }
};

constexpr const char* kDnsWarning =
    "warning: the Dnscache service is disabled; tunnel DNS will be set but name resolution "
    "will fail";
constexpr const char* kNetKvmWarning =
    "warning: the VirtIO network driver (NetKVM) is out of date and may cause known problems; "
    "please update to v100.85.104.20800 or later";

TEST(CheckDnsClientService, WarnsOnlyWhenTheServiceIsReadAndDisabled) {
    struct Case {
        const char* name;
        std::function<void(SimServiceManager&)> setUp;
        Lines expected;
    };
    // Returns a setup that gives Dnscache the given start type.
    const auto withStartType = [](uint32_t type) {
        return [type](SimServiceManager& m) { m.services["Dnscache"].definition.startType = type; };
    };
    const std::vector<Case> cases = {
        {"disabled", withStartType(4), {kDnsWarning}},
        {"manual", withStartType(3), {}},
        {"automatic", withStartType(2), {}},
        {"query fails",
         [&](SimServiceManager& m) {
             // The service is set up as in the disabled case, but the config query fails, so the
             // disabled state is never read and no warning appears.
             withStartType(4)(m);
             m.queryConfigFails = true;
         },
         {}},
        {"no manager access",
         [&](SimServiceManager& m) {
             withStartType(4)(m);
             m.connectError = 5;
         },
         {}},
        {"no such service", [](SimServiceManager&) {}, {}},
        {"another service disabled",
         [](SimServiceManager& m) { m.services["Dhcp"].definition.startType = 4; },
         {}},
    };
    for (const auto& c : cases) {
        SimServiceManager services;
        c.setUp(services);
        Recorder log;
        checkDnsClientService(services, log.logger());
        EXPECT_EQ(log.lines, c.expected) << c.name;
    }
}

// Builds a FileVersion as a version resource holds it: version(40, 0, 0, 0) gives ms = 40 << 16
// and ls = 0.
FileVersion version(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return {a << 16 | b, c << 16 | d};
}

TEST(CheckNetKvmDriver, WarnsInsideTheInclusiveVersionWindowOnly) {
    struct Case {
        FileVersion v;
        bool warns;
    };
    const std::vector<Case> cases = {
        {version(39, 9, 9, 9), false},        {version(39, 65535, 65535, 65535), false},
        {version(40, 0, 0, 0), true},         {version(62, 1, 0, 0), true},
        {version(100, 85, 104, 20799), true}, {version(100, 85, 104, 20800), false},
        {version(100, 85, 105, 0), false},    {version(101, 0, 0, 0), false},
    };
    const std::u16string path = u"C:\\Windows\\System32\\drivers\\netkvm.sys";
    for (const auto& c : cases) {
        SimProcessHost host;
        // A non-matching driver is listed first, so the search must pass over it.
        host.drivers = {{0x1000, u"\\SystemRoot\\system32\\drivers\\ndis.sys"}, {0x2000, path}};
        host.versions[path] = c.v;
        Recorder log;
        checkNetKvmDriver(host, log.logger());
        EXPECT_EQ(log.lines, c.warns ? Lines{kNetKvmWarning} : Lines{}) << c.v.ms << "." << c.v.ls;
    }
}

TEST(CheckNetKvmDriver, ReadsKernelPathsThroughTheGlobalRootAndDrivePathsDirectly) {
    struct Case {
        std::u16string listed;
        std::u16string read;
    };
    const std::vector<Case> cases = {
        {u"\\SystemRoot\\System32\\drivers\\NetKVM.SYS",
         u"\\\\?\\GLOBALROOT\\SystemRoot\\System32\\drivers\\NetKVM.SYS"},
        {u"\\??\\C:\\Windows\\system32\\drivers\\netkvm.sys",
         u"\\\\?\\GLOBALROOT\\??\\C:\\Windows\\system32\\drivers\\netkvm.sys"},
        {u"D:\\drivers\\netkvm.sys", u"D:\\drivers\\netkvm.sys"},
        {u"netkvm.sys", u"netkvm.sys"},
    };
    for (const auto& c : cases) {
        SimProcessHost host;
        host.drivers = {{0x1000, c.listed}};
        host.versions[c.read] = version(100, 0, 0, 0);
        Recorder log;
        checkNetKvmDriver(host, log.logger());
        // Exactly one version read is made, at the translated path.
        EXPECT_EQ(host.versionReads, std::vector<std::u16string>{c.read});
        EXPECT_EQ(log.lines, Lines{kNetKvmWarning});
    }
}

TEST(CheckNetKvmDriver, StopsAtTheFirstNetKvmAndIsSilentWithoutOne) {
    const std::u16string first = u"C:\\a\\netkvm.sys";
    const std::u16string second = u"C:\\b\\NETKVM.sys";
    SimProcessHost host;
    // Names that only end alike, an unreadable entry, then two matches.
    host.drivers = {{0x1000, u"C:\\x\\mynetkvm.sys"},
                    {0x2000, u"C:\\x\\netkvm.sys.bak"},
                    {0x3000, u"C:\\x\\netkvm.sys"},
                    {0x4000, first},
                    {0x5000, second}};
    // The entry at 0x3000 would match, but its name cannot be read, so it is skipped.
    host.unreadableDrivers = {0x3000};
    host.versions[second] = version(50, 0, 0, 0);  // the first has no version resource
    Recorder log;
    checkNetKvmDriver(host, log.logger());
    // Reading the first match finds no version, and the check stops there. The second match is
    // never read even though its version lies in the window, so no warning appears.
    EXPECT_EQ(host.versionReads, std::vector<std::u16string>{first});
    EXPECT_TRUE(log.lines.empty());

    SimProcessHost none;
    none.drivers = {{0x1000, u"\\SystemRoot\\system32\\ntoskrnl.exe"}};
    checkNetKvmDriver(none, log.logger());
    SimProcessHost empty;  // as Wine lists them
    checkNetKvmDriver(empty, log.logger());
    SimProcessHost failing;
    failing.enumFails = true;
    checkNetKvmDriver(failing, log.logger());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(none.versionReads.empty());
}

TEST(CheckNetKvmDriver, SizesTheListToWholeEntriesPlusOne) {
    struct Case {
        size_t drivers;
        uint32_t extraBytes;
        size_t capacity;
    };
    // For {3, 1, 5}: 24 + 1 = 25 bytes gives (25 + 7) / 8 + 1 = 5. For {3, 7, 5}: 31 bytes gives
    // 38 / 8 + 1 = 5. For {0, 0, 1}: 0 bytes gives 1.
    for (const auto& c : std::vector<Case>{{0, 0, 1}, {3, 0, 4}, {3, 1, 5}, {3, 7, 5}}) {
        SimProcessHost host;
        for (size_t i = 0; i < c.drivers; ++i) {
            host.drivers.push_back({0x1000 * (i + 1), u"C:\\x\\other.sys"});
        }
        host.extraNeededBytes = c.extraBytes;
        checkNetKvmDriver(host, {});
        // The first enumeration is always made with capacity 0.
        EXPECT_EQ(host.enumCapacities, (std::vector<size_t>{0, c.capacity}))
            << c.drivers << "+" << c.extraBytes;
    }
}

// A token as an elevated administrator's, plus the two the service keeps.
SimProcessHost adminToken() {
    SimProcessHost host;
    host.hold("SeDebugPrivilege", 0);
    host.hold("SeLoadDriverPrivilege", 0);
    host.hold("SeBackupPrivilege", 0);
    host.hold("SeChangeNotifyPrivilege", 3);
    host.hold("SeShutdownPrivilege", 0);
    return host;
}

TEST(HardenPrivileges, RemovesEverythingButTheTwoKeptOnesAndSaysWhat) {
    SimProcessHost host = adminToken();
    Recorder log;
    hardenPrivileges(host, log.logger());
    EXPECT_EQ(log.lines,
              (Lines{"privileges: dropped 3 privilege(s), kept SeLoadDriverPrivilege and "
                     "SeChangeNotifyPrivilege",
                     "privileges: removed = SeDebugPrivilege, SeBackupPrivilege, "
                     "SeShutdownPrivilege"}));
    // Only the two kept privileges remain on the token.
    EXPECT_EQ(host.held, (Lines{"SeLoadDriverPrivilege", "SeChangeNotifyPrivilege"}));
    // One call with the whole list; the kept entries keep the attributes the token reported.
    ASSERT_EQ(host.adjustments.size(), 1u);
    std::vector<uint32_t> attributes;
    for (const auto& e : host.adjustments[0]) {
        attributes.push_back(e.attributes);
    }
    // Entries stay in token order. Removed ones carry 4, and kept ones keep their reported 0 and
    // 3.
    EXPECT_EQ(attributes, (std::vector<uint32_t>{4, 0, 4, 3, 4}));
    // The token is closed by the time hardening returns, as each failure case below also checks.
    EXPECT_FALSE(host.tokenOpen);
}

TEST(HardenPrivileges, EachFailureEndsWithItsText) {
    struct Case {
        const char* name;
        std::function<void(SimProcessHost&)> setUp;
        Lines expected;
        bool adjusted;
    };
    const std::vector<Case> cases = {
        {"token cannot be opened",
         [](SimProcessHost& h) { h.openError = 5; },
         {"privileges: OpenProcessToken failed err=5"},
         false},
        {"first lookup fails",
         [](SimProcessHost& h) { h.unknownNames = {"SeLoadDriverPrivilege"}; },
         {"privileges: LookupPrivilegeValue(SeLoadDriver) failed, skip hardening"},
         false},
        {"no size",
         [](SimProcessHost& h) { h.sizeOverride = 0; },
         {"privileges: GetTokenInformation gave no size"},
         false},
        {"size below a count",
         [](SimProcessHost& h) { h.sizeOverride = 3; },
         {"privileges: GetTokenInformation gave no size"},
         false},
        {"read fails",
         [](SimProcessHost& h) { h.readError = 998; },
         {"privileges: GetTokenInformation failed err=998"},
         false},
        // The line says what the port reports it applied anyway (the real Linux port is tested
        // in host_checks_linux_test).
        {"adjustment fails",
         [](SimProcessHost& h) { h.adjustError = 1300; },
         {"privileges: AdjustTokenPrivileges failed err=1300"},
         true},
        {"adjustment fails part way",
         [](SimProcessHost& h) {
             h.adjustError = 31;
             h.appliedDespiteFailure = "applied to 1 of 2 threads, not to thread(s) 7";
         },
         {"privileges: AdjustTokenPrivileges failed err=31; applied to 1 of 2 threads, not to "
          "thread(s) 7"},
         true},
    };
    for (const auto& c : cases) {
        SimProcessHost host = adminToken();
        const Lines before = host.held;
        c.setUp(host);
        Recorder log;
        hardenPrivileges(host, log.logger());
        EXPECT_EQ(log.lines, c.expected) << c.name;
        EXPECT_EQ(host.adjustments.size(), c.adjusted ? 1u : 0u) << c.name;
        // Every failure before the adjustment leaves the held privileges as they were.
        if (!c.adjusted) {
            EXPECT_EQ(host.held, before) << c.name;  // nothing was asked of the token
        }
        EXPECT_FALSE(host.tokenOpen) << c.name;
    }
}

TEST(HardenPrivileges, NothingToDropMakesNoAdjustment) {
    SimProcessHost onlyKept;
    onlyKept.hold("SeChangeNotifyPrivilege", 3);
    onlyKept.hold("SeLoadDriverPrivilege", 0);
    SimProcessHost empty;
    empty.hold("SeLoadDriverPrivilege");
    empty.hold("SeChangeNotifyPrivilege");
    // Clearing held after the hold calls leaves a token with no entries, which also counts as
    // nothing to drop.
    empty.held.clear();
    for (SimProcessHost* host : {&onlyKept, &empty}) {
        Recorder log;
        hardenPrivileges(*host, log.logger());
        EXPECT_EQ(log.lines, Lines{"privileges: nothing to drop"});
        EXPECT_TRUE(host->adjustments.empty());
    }
}

TEST(HardenPrivileges, AnUnknownSecondKeepsTheFirstAlone) {
    // An unknown second kept name is not kept: it is removed and counted, giving 4, yet the kept
    // text still names it because joining uses the requested names.
    SimProcessHost host = adminToken();
    host.unknownNames = {"SeChangeNotifyPrivilege"};
    Recorder log;
    hardenPrivileges(host, log.logger());
    EXPECT_EQ(log.lines,
              (Lines{"privileges: dropped 4 privilege(s), kept SeLoadDriverPrivilege and "
                     "SeChangeNotifyPrivilege",
                     "privileges: removed = SeDebugPrivilege, SeBackupPrivilege, "
                     "SeChangeNotifyPrivilege, SeShutdownPrivilege"}));
    EXPECT_EQ(host.held, Lines{"SeLoadDriverPrivilege"});
}

TEST(HardenPrivileges, ANameThatCannotBeReadIsRemovedButNotListed) {
    SimProcessHost host = adminToken();
    host.known[2].nameReadable = false;  // SeBackupPrivilege
    Recorder log;
    hardenPrivileges(host, log.logger());
    EXPECT_EQ(log.lines,
              (Lines{"privileges: dropped 3 privilege(s), kept SeLoadDriverPrivilege and "
                     "SeChangeNotifyPrivilege",
                     "privileges: removed = SeDebugPrivilege, SeShutdownPrivilege"}));
    EXPECT_EQ(host.held, (Lines{"SeLoadDriverPrivilege", "SeChangeNotifyPrivilege"}));
}

TEST(HardenPrivileges, KeptNamesAreJoinedAsThePlatformNamesThem) {
    SimProcessHost host;
    // With a single kept name, the kept text is just that name. A name without the Privilege
    // suffix passes through shortName unchanged, as the second run's failure line shows.
    host.kept = {"cap_net_admin"};
    host.hold("cap_net_admin");
    host.hold("cap_sys_admin");
    host.hold("cap_dac_override");
    Recorder log;
    hardenPrivileges(host, log.logger());
    EXPECT_EQ(log.lines, (Lines{"privileges: dropped 2 privilege(s), kept cap_net_admin",
                                "privileges: removed = cap_sys_admin, cap_dac_override"}));
    host.unknownNames = {"cap_net_admin"};
    log.lines.clear();
    hardenPrivileges(host, log.logger());
    EXPECT_EQ(log.lines,
              Lines{"privileges: LookupPrivilegeValue(cap_net_admin) failed, skip hardening"});
}

}  // namespace
}  // namespace tarvo::tunnel
