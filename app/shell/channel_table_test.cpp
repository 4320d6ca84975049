#include "app/shell/channel_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace corvel {
namespace {

TEST(ChannelTable, RegistrationLinesByteForByte) {
    // Binary mode, so the bytes are the ones written on every system.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    WriteChannelsRegistered(out);
    std::string written(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
    std::fclose(out);
    EXPECT_EQ(written,
              "[C++ Debug] ==========================================\n"
              "[C++ Debug] All channels registered successfully:\n"
              "[C++ Debug] - DNS_split_commands: runDNSSetCommand, removeDnsRule, "
              "repairDnsComponents\n"
              "[C++ Debug] - traffic_obfuscation: startObfuscation, stopObfuscation\n"
              "[C++ Debug] - switchToEnglishInputChannel: switchToEnglishInput\n"
              "[C++ Debug] - network_usage: getNetworkUsage, resetNetworkHistory\n"
              "[C++ Debug] ==========================================\n");
}

TEST(ChannelTable, EveryChannelListedInTheConfirmationIsCreated) {
    // The lines name channels by hand; a renamed or dropped table entry must not leave them stale.
    for (size_t i = 2; i + 1 < kChannelsRegisteredLines.size(); ++i) {
        const auto line = kChannelsRegisteredLines[i];
        const auto name = line.substr(14, line.find(':') - 14);
        bool found = false;
        for (const auto& spec : kChannelTable) {
            found = found || spec.name == name;
        }
        EXPECT_TRUE(found) << name;
    }
    EXPECT_EQ(kChannelTable.front().name, "tarvo/deep_link");
}

}  // namespace
}  // namespace corvel
