// The start-up steps over the real process token and driver list. Hardening is for good, so
// this runs in a program of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/runtime/host_checks.h"
#include "tarvo/platform/process_host.h"
#include "tarvo/platform/service_manager.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {
namespace {

using Lines = std::vector<std::string>;

// Collects the sorted names of the privileges in this process's token that are not marked removed;
// any failure to open or read the token fails the test and returns an empty list. Sorting lets the
// result be compared with a fixed list.
Lines heldNames(platform::ProcessHost& host) {
    uint32_t error = 0;
    auto token = host.openProcessToken(error);
    EXPECT_TRUE(token) << error;
    std::vector<platform::PrivilegeEntry> entries;
    // readPrivileges is given the size privilegesSize reports.
    if (!token || !token->readPrivileges(token->privilegesSize(), entries, error)) {
        ADD_FAILURE() << "cannot read the token: " << error;
        return {};
    }
    Lines names;
    for (const auto& e : entries) {
        std::u16string name;
        if ((e.attributes & platform::kPrivilegeRemoved) == 0 &&
            token->lookupPrivilegeName(e.id, name)) {
            names.push_back(platform::utf16ToUtf8(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HostChecksWindows, HardeningLeavesTheTwoKeptPrivilegesAndThenHasNothingToDrop) {
    platform::ProcessHost& host = platform::nativeProcessHost();
    const Lines before = heldNames(host);
    // Needs an elevated token, which holds more privileges than the two kept ones.
    ASSERT_GT(before.size(), 2u) << "an elevated token holds more than the two kept ones";

    Lines log;
    const Logger logger = [&](const std::string& text) { log.push_back(text); };
    hardenPrivileges(host, logger);
    // Two lines: a summary whose count is the number held before less the two kept, so 10 held
    // gives "dropped 8", then the names removed.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "privileges: dropped " + std::to_string(before.size() - 2) +
                          " privilege(s), kept SeLoadDriverPrivilege and SeChangeNotifyPrivilege");
    EXPECT_TRUE(log[1].starts_with("privileges: removed = Se")) << log[1];
    EXPECT_EQ(heldNames(host), (Lines{"SeChangeNotifyPrivilege", "SeLoadDriverPrivilege"}));

    log.clear();
    // A second run over the already reduced token must find nothing left to drop.
    hardenPrivileges(host, logger);
    EXPECT_EQ(log, Lines{"privileges: nothing to drop"});
}

TEST(HostChecksWindows, TheHostChecksRunToTheEndOnThisHost) {
    Lines log;
    const Logger logger = [&](const std::string& text) { log.push_back(text); };
    checkNetKvmDriver(platform::nativeProcessHost(), logger);
    checkDnsClientService(platform::nativeServiceManager(), logger);
    // No VirtIO driver here, and the DNS client is not disabled.
    EXPECT_TRUE(log.empty()) << log.front();
}

}  // namespace
}  // namespace tarvo::tunnel
