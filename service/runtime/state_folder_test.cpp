/*
 * Table-driven tests of chooseStateFolder. They check that the option beats the environment, which
 * beats the default. They also check that an option with no folder fails, sets the error text, and
 * leaves the output alone.
 */
#include "service/runtime/state_folder.h"

#include <gtest/gtest.h>

namespace tarvo::tunnel {
namespace {

TEST(StateFolder, OptionThenEnvironmentThenDefault) {
    struct Case {
        std::vector<std::string> args;
        const char* environment;
        const char* folder;
    };
    for (const auto& c : {
             // Both a null and an empty environment value fall through to the default. With two
             // options the first, /tmp/c, wins, and the stray "x" is skipped.
             Case{{"svc", "--console"}, nullptr, "/var/lib/tarvo"},
             Case{{"svc", "--console"}, "", "/var/lib/tarvo"},
             Case{{"svc", "--console"}, "/tmp/env", "/tmp/env"},
             Case{{"svc", "--console", "--state-dir", "/tmp/a"}, "/tmp/env", "/tmp/a"},
             Case{{"svc", "--console", "--state-dir=/tmp/b"}, "/tmp/env", "/tmp/b"},
             Case{{"svc", "--console", "x", "--state-dir=/tmp/c", "--state-dir=/tmp/d"},
                  nullptr,
                  "/tmp/c"},
             // The role argument is never an option.
             Case{{"svc", "--state-dir=/tmp/e"}, nullptr, "/var/lib/tarvo"},
         }) {
        std::string folder, error;
        // ASSERT ends the test at the first case that fails, since its folder would then mean
        // nothing.
        ASSERT_TRUE(chooseStateFolder(c.args, c.environment, "/var/lib/tarvo", folder, error));
        EXPECT_EQ(folder, c.folder);
    }
}

TEST(StateFolder, OptionWithoutAFolderIsAnError) {
    for (const auto& args : {std::vector<std::string>{"svc", "--console", "--state-dir"},
                             std::vector<std::string>{"svc", "--console", "--state-dir="}}) {
        // folder is seeded with "unchanged" so the test can show that a failed call does not write
        // it.
        std::string folder = "unchanged", error;
        EXPECT_FALSE(chooseStateFolder(args, "/tmp/env", "/var/lib/tarvo", folder, error));
        EXPECT_EQ(error, "--state-dir needs a folder");
        EXPECT_EQ(folder, "unchanged");
    }
}

}  // namespace
}  // namespace tarvo::tunnel
