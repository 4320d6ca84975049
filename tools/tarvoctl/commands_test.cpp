#include "tools/tarvoctl/commands.h"

#include <gtest/gtest.h>

namespace tarvo::ctl {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Tarvoctl, CommandsBuildTheirRequests) {
    struct Case {
        std::vector<std::string> args;
        std::string type;
        Fields fields;
    };
    const Case cases[] = {
        {{"get-state"}, "getState", {}},
        {{"get-stats"}, "getStats", {}},
        {{"get-public-key"}, "getPublicKey", {}},
        {{"stop"}, "stop", {}},
        {{"stop", "--reason", ""}, "stop", {{"reason", ""}}},
        {{"stop", "--reason", "user"}, "stop", {{"reason", "user"}}},
        {{"set-log-path", "C:/Logs"}, "setLogPath", {{"path", "C:/Logs"}}},
        {{"set-logging", "off"}, "setLoggingEnabled", {{"enabled", "0"}}},
        {{"apply-ssh", "--generation", "5", "endpoint=1.2.3.4:22", "mtu=1400"},
         "applyConfig",
         {{"generation", "5"}, {"provider", "ssh"}, {"endpoint", "1.2.3.4:22"}, {"mtu", "1400"}}},
        {{"raw", "resolveViaPhysical", "a=b=c", "e="},
         "resolveViaPhysical",
         {{"a", "b=c"}, {"e", ""}}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto cmd = parseCommand(c.args, error);
        ASSERT_TRUE(cmd) << c.args[0] << ": " << error;
        EXPECT_EQ(cmd->request.type, c.type);
        EXPECT_EQ(cmd->request.fields, c.fields) << c.args[0];
        EXPECT_FALSE(cmd->watch);
    }
}

TEST(Tarvoctl, OptionsAndWatch) {
    std::string error;
    const auto cmd =
        parseCommand({"--json", "--timeout", "250", "--address", "/tmp/s", "watch"}, error);
    ASSERT_TRUE(cmd) << error;
    EXPECT_TRUE(cmd->watch);
    EXPECT_TRUE(cmd->options.json);
    EXPECT_EQ(cmd->options.timeoutMs, 250u);
    EXPECT_EQ(cmd->options.address, "/tmp/s");

    const auto wg = parseCommand(
        {"apply-wireguard", "--private-key-file", "k", "--generation", "7", "endpointIp=10.0.0.1"},
        error);
    ASSERT_TRUE(wg) << error;
    EXPECT_EQ(wg->keyFile, "k");
    EXPECT_EQ(wg->request.fields,
              (Fields{{"generation", "7"}, {"provider", "wireguard"}, {"endpointIp", "10.0.0.1"}}));
}

TEST(Tarvoctl, MisuseIsRefusedWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--timeout", "0", "get-state"},
        {"--bogus", "get-state"},
        {"get-state", "extra"},
        {"stop", "--reason"},
        {"apply-ssh", "mtu=1"},
        {"apply-wireguard", "--generation", "1"},
        {"set-logging", "yes"},
        {"set-log-path"},
        {"raw"},
        {"raw", "x", "novalue"},
        {"raw", "x", "=v"},
        {"frobnicate"},
    };
    for (const auto& args : cases) {
        std::string error;
        EXPECT_FALSE(parseCommand(args, error)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
    }
}

TEST(Tarvoctl, PrivateKeysLoadFromBase64OrRawBytes) {
    std::vector<uint8_t> key;
    std::string error;
    ASSERT_TRUE(loadPrivateKey("  AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n", key, error));
    EXPECT_EQ(key.front(), 1);
    EXPECT_EQ(key.back(), 32);
    ASSERT_TRUE(loadPrivateKey(std::string(32, '\x07'), key, error));
    EXPECT_EQ(key, std::vector<uint8_t>(32, 7));
    EXPECT_FALSE(loadPrivateKey("AQID", key, error));
    EXPECT_EQ(key, std::vector<uint8_t>(32, 0));  // nothing half-loaded is left behind
    EXPECT_FALSE(error.empty());
}

TEST(Tarvoctl, MessagesPrintAsTextOrJson) {
    tunnel::Message m;
    m.type = "stateChanged";
    m.add("state", "connecting").add("generation", "6").add("error", "say \"hi\"\n");
    EXPECT_EQ(formatMessage(m, false, true),
              "stateChanged state=connecting generation=6 error=say \"hi\"\n\n");
    EXPECT_EQ(formatMessage(m, false, false),
              "stateChanged\n  state=connecting\n  generation=6\n  error=say \"hi\"\n\n");
    EXPECT_EQ(formatMessage(m, true, true),
              "{\"type\":\"stateChanged\",\"fields\":[[\"state\",\"connecting\"],"
              "[\"generation\",\"6\"],[\"error\",\"say \\\"hi\\\"\\n\"]]}\n");
}

}  // namespace
TEST(SplitSessionLine, QuotesKeepBlanksInsideAWord) {
    using Words = std::vector<std::string>;
    const std::pair<const char*, std::optional<Words>> cases[] = {
        {"get-state", Words{"get-state"}},
        {"  stop\t--reason  user\r", Words{"stop", "--reason", "user"}},
        {"apply-ssh hostKey=\"ssh-ed25519 AAAA\" mtu=1400",
         Words{"apply-ssh", "hostKey=ssh-ed25519 AAAA", "mtu=1400"}},
        {"raw x \"\"", Words{"raw", "x", ""}},
        {"raw a=\"open to the end", Words{"raw", "a=open to the end"}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# a comment", std::nullopt},
        // $'...' for the bytes a line cannot carry; a Windows path outside it keeps its
        // backslashes.
        {"raw r=$'a\\nb\\r\\tc\\x1b\\x7\\\\\\'\\\"' p=C:\\new",
         Words{"raw", "r=a\nb\r\tc\x1b\x07\\'\"", "p=C:\\new"}},
        {"raw r=$'\\q\\xz' $'two words'", Words{"raw", "r=\\q\\xz", "two words"}},
        {"raw r=$'open", Words{"raw", "r=open"}},
    };
    for (const auto& [line, words] : cases) {
        EXPECT_EQ(splitSessionLine(line), words) << line;
    }
}

}  // namespace tarvo::ctl
