/*
 * Tests the tarvoctl command-line layer without a running service: parseCommand turning argument
 * vectors into a Command's flags and request, the private key loader, the text and JSON forms of
 * messages, the status summary and rate lines, strict number parsing and the session line
 * splitter. Each test builds its inputs in memory and compares exact output strings, so any change
 * to wording, field order or escaping in the formatters fails here. Most tests loop over a table
 * of cases and tag each failure with the argument that caused it.
 */
#include "tools/tarvoctl/commands.h"

#include <gtest/gtest.h>

namespace tarvo::ctl {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields are compared as an ordered list, so the order parseCommand appends them in is checked
// too: apply-ssh and apply-wireguard put generation and provider before the key=value arguments,
// whatever order the options came in.
TEST(Tarvoctl, CommandsBuildTheirRequests) {
    struct Case {
        std::vector<std::string> args;
        std::string type;
        Fields fields;
    };
    // An empty --reason still produces a reason field with an empty value; set-logging off becomes
    // enabled=0; raw splits each argument at its first '=', so "a=b=c" gives key a with value
    // "b=c" and "e=" gives key e with an empty value.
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
        // ASSERT ends the whole test on the first failed parse, so cmd is never dereferenced while
        // empty.
        ASSERT_TRUE(cmd) << c.args[0] << ": " << error;
        EXPECT_EQ(cmd->request.type, c.type);
        EXPECT_EQ(cmd->request.fields, c.fields) << c.args[0];
        // None of these commands is watch, so the flag must stay false whatever the request type.
        EXPECT_FALSE(cmd->watch);
    }
}

// Global options come before the command name and land in cmd->options; the timeout is narrowed to
// the uint32_t field.
TEST(Tarvoctl, OptionsAndWatch) {
    std::string error;
    const auto cmd =
        parseCommand({"--json", "--timeout", "250", "--address", "/tmp/s", "watch"}, error);
    ASSERT_TRUE(cmd) << error;
    EXPECT_TRUE(cmd->watch);
    EXPECT_TRUE(cmd->options.json);
    EXPECT_EQ(cmd->options.timeoutMs, 250u);
    EXPECT_EQ(cmd->options.address, "/tmp/s");
    EXPECT_FALSE(cmd->version);

    // rfind with position 0 can only match at the start, so this checks that the version line
    // begins with the program name.
    const auto version = parseCommand({"--version"}, error);
    ASSERT_TRUE(version) << error;
    EXPECT_TRUE(version->version);
    EXPECT_EQ(versionLine().rfind("tarvoctl ", 0), 0u);

    // Only the key file's path is stored in keyFile; no field carries the key, so the request
    // holds just generation, provider and the endpoint argument.
    const auto wg = parseCommand(
        {"apply-wireguard", "--private-key-file", "k", "--generation", "7", "endpointIp=10.0.0.1"},
        error);
    ASSERT_TRUE(wg) << error;
    EXPECT_EQ(wg->keyFile, "k");
    EXPECT_EQ(wg->request.fields,
              (Fields{{"generation", "7"}, {"provider", "wireguard"}, {"endpointIp", "10.0.0.1"}}));
}

// Each malformed line must be refused with a message: no arguments, a zero timeout, an unknown
// option, a surplus argument, an option missing its value, apply-ssh without --generation,
// apply-wireguard without a key file, a logging value it does not accept, a missing path, raw
// without a type, raw with an argument lacking '=' or with an empty key, an unknown command, and
// --version with anything else.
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
        {"--version", "get-state"},
        {"--json", "--version"},
    };
    for (const auto& args : cases) {
        std::string error;
        // The tag is guarded because the first case has no arguments at all.
        EXPECT_FALSE(parseCommand(args, error)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
    }
}

// The base64 text is padded with blanks and a line feed that must be stripped; front and back pin
// the first and last bytes of the result.
TEST(Tarvoctl, PrivateKeysLoadFromBase64OrRawBytes) {
    std::vector<uint8_t> key;
    std::string error;
    ASSERT_TRUE(loadPrivateKey("  AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n", key, error));
    EXPECT_EQ(key.front(), 1);
    EXPECT_EQ(key.back(), 32);
    // Exactly 32 characters are taken as the raw key, byte for byte.
    ASSERT_TRUE(loadPrivateKey(std::string(32, '\x07'), key, error));
    EXPECT_EQ(key, std::vector<uint8_t>(32, 7));
    // A short base64 text fails, and the key left in the vector is 32 zero bytes rather than the
    // earlier key of sevens or a partial decode.
    EXPECT_FALSE(loadPrivateKey("AQID", key, error));
    EXPECT_EQ(key, std::vector<uint8_t>(32, 0));  // nothing half-loaded is left behind
    EXPECT_FALSE(error.empty());
}

// add chains, so one statement builds three fields in order. The one-line form joins fields with
// spaces, the other puts each on its own line indented by two blanks, and both end in one line
// feed. Quotes pass through as text while the line feed becomes \x{0a}; JSON instead escapes the
// quotes and writes \n.
TEST(Tarvoctl, MessagesPrintAsTextOrJson) {
    tunnel::Message m;
    m.type = "stateChanged";
    m.add("state", "connecting").add("generation", "6").add("error", "say \"hi\"\n");
    EXPECT_EQ(formatMessage(m, false, true),
              "stateChanged state=connecting generation=6 error=say \"hi\"\\x{0a}\n");
    EXPECT_EQ(formatMessage(m, false, false),
              "stateChanged\n  state=connecting\n  generation=6\n  error=say \"hi\"\\x{0a}\n");
    EXPECT_EQ(formatMessage(m, true, true),
              "{\"type\":\"stateChanged\",\"fields\":[[\"state\",\"connecting\"],"
              "[\"generation\",\"6\"],[\"error\",\"say \\\"hi\\\"\\n\"]]}\n");
}

// What a client or a server wrote reaches the terminal as text: no control sequence, no line
// of its own, no byte that is not UTF-8. JSON escapes the same characters its own way and stays
// valid whatever the bytes.
TEST(Tarvoctl, TextFromTheServiceCannotDriveTheTerminal) {
    // The literal is split after the second hex escape because a C++ hex escape takes every
    // following hex digit, and the 2 of 2J would otherwise be read into it.
    const std::string hostile =
        "\x1b[31mred\x1b]0;title\x07\r\ntunnel: forged\xc2\x9b"
        "2J\xe2\x80\xa8\xff\x7f caf\xc3\xa9";
    // In the text form each refused byte becomes its own \x{NN}, including every byte of a
    // multi-byte character that forTerminal refuses, while the valid accented letter at the end is
    // left as it is.
    const std::string shown =
        "\\x{1b}[31mred\\x{1b}]0;title\\x{07}\\x{0d}\\x{0a}tunnel: forged\\x{c2}\\x{9b}2J"
        "\\x{e2}\\x{80}\\x{a8}\\x{ff}\\x{7f} caf\xc3\xa9";
    const std::string json =
        "\\u001b[31mred\\u001b]0;title\\u0007\\r\\ntunnel: forged\\u009b2J\\u2028\\ufffd"
        "\\u007f caf\xc3\xa9";

    // Both the type and a field key carry control bytes, so escaping must cover every part of the
    // message, not only values.
    const tunnel::Message event{"stateChanged\n", {{"state", hostile}, {"k\x1b", "v"}}, {}};
    EXPECT_EQ(formatMessage(event, false, true),
              "stateChanged\\x{0a} state=" + shown + " k\\x{1b}=v\n");
    EXPECT_EQ(formatMessage(event, false, false),
              "stateChanged\\x{0a}\n  state=" + shown + "\n  k\\x{1b}=v\n");
    EXPECT_EQ(formatMessage(event, true, true),
              "{\"type\":\"stateChanged\\n\",\"fields\":[[\"state\",\"" + json +
                  "\"],[\"k\\u001b\",\"v\"]]}\n");

    // formatStatus must escape the same way for every field it prints from getState, in text
    // through forTerminal's form and in JSON through the JSON escaper.
    const tunnel::Message state{"response",
                                {{"ok", "1"},
                                 {"state", "connected\x1b[2K"},
                                 {"generation", "1\r"},
                                 {"provider", "ssh\x9b"},
                                 {"endpoint", hostile},
                                 {"lastError", "x\ny"}},
                                {}};
    const tunnel::Message stats{"response", {{"ok", "1"}}, {}};
    // stats has no byte counters, so no transfer line appears, and with no lastFailureSeconds the
    // failure line is the bare error with no age.
    EXPECT_EQ(formatStatus(state, stats, false),
              "tunnel: connected\\x{1b}[2K\n"
              "  generation: 1\\x{0d}\n"
              "  provider: ssh\\x{9b}\n"
              "  endpoint: " +
                  shown +
                  "\n"
                  "  last failure: x\\x{0a}y\n");
    EXPECT_EQ(formatStatus(state, stats, true),
              "{\"type\":\"status\",\"fields\":[[\"state\",\"connected\\u001b[2K\"],"
              "[\"generation\",\"1\\r\"],[\"provider\",\"ssh\\ufffd\"],[\"endpoint\",\"" +
                  json + "\"],[\"lastError\",\"x\\ny\"]]}\n");
    // Plain ASCII comes back unchanged; one escape byte is rewritten even when the rest is
    // harmless.
    EXPECT_EQ(forTerminal("notImplemented"), "notImplemented");
    EXPECT_EQ(forTerminal("a\x1b[0m"), "a\\x{1b}[0m");
}

// Numbers typed by a person: digits only, in range, no overflow; a bad one is a usage error.
TEST(Tarvoctl, NumbersAreParsedStrictly) {
    // value starts at 7 so each rejection can be shown to leave the output untouched; the two long
    // inputs are one past UINT64_MAX and far beyond it, so overflow must be refused rather than
    // wrapped.
    uint64_t value = 7;
    for (const char* bad : {"", "abc", "12a", "-5", "+5", " 5", "5 ", "0x10", "1e3",
                            "18446744073709551616", "99999999999999999999999"}) {
        EXPECT_FALSE(parseNumber(bad, 0, UINT64_MAX, value)) << bad;
        EXPECT_EQ(value, 7u) << bad;
    }
    // UINT64_MAX itself is accepted and leading zeros are allowed; 0 and 11 fall just outside [1,
    // 10].
    EXPECT_TRUE(parseNumber("18446744073709551615", 0, UINT64_MAX, value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_TRUE(parseNumber("007", 1, 10, value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(parseNumber("0", 1, 10, value));
    EXPECT_FALSE(parseNumber("11", 1, 10, value));

    std::string error;
    // MS is optional: with two words the default passed in, 5000 here, becomes the timeout.
    const auto wait = parseSessionWait({"wait", "connected", "30000"}, 5000, error);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->state, "connected");
    EXPECT_EQ(wait->timeoutMs, 30000u);
    EXPECT_EQ(parseSessionWait({"wait", "stopped"}, 5000, error)->timeoutMs, 5000u);
    // Every malformed wait yields the same fixed message naming the range up to kMaxTimeoutMs;
    // error is cleared first so a message left from an earlier case cannot satisfy the check.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"wait", "connected", "abc"},
                                               {"wait", "connected", "0"},
                                               {"wait", "connected", "3600001"},
                                               {"wait", "connected", "-1"},
                                               {"wait", "connected", "99999999999999999999"},
                                               {"wait"},
                                               {"wait", "a", "1", "2"}}) {
        error.clear();
        EXPECT_FALSE(parseSessionWait(bad, 5000, error)) << bad.back();
        EXPECT_EQ(error, "usage: wait STATE [MS], MS from 1 to 3600000");
    }
    // --timeout uses the same strict parsing and range, so the same inputs are refused there and
    // 3600000 is still accepted.
    for (const char* bad : {"abc", "-1", "+5", " 5", "0", "3600001", "99999999999999999999"}) {
        EXPECT_FALSE(parseCommand({"--timeout", bad, "get-state"}, error)) << bad;
    }
    EXPECT_EQ(parseCommand({"--timeout", "3600000", "get-state"}, error)->options.timeoutMs,
              3600000u);
}

// Read commands go to the observer endpoint by default and --control moves them to the control
// channel; get-public-key and raw, even raw getState, stay off the observer without it.
TEST(Tarvoctl, ReadCommandsGoToTheObserverUnlessToldOtherwise) {
    struct Case {
        std::vector<std::string> args;
        bool observer;
        bool status;
        bool watch;
        bool stats;
    };
    const Case cases[] = {
        {{"get-state"}, true, false, false, false},
        {{"get-stats"}, true, false, false, false},
        {{"status"}, true, true, false, false},
        {{"watch"}, true, false, true, false},
        {{"watch", "--stats"}, true, false, true, true},
        {{"--control", "get-state"}, false, false, false, false},
        {{"--control", "watch", "--stats"}, false, false, true, true},
        {{"--control", "status"}, false, true, false, false},
        {{"get-public-key"}, false, false, false, false},
        {{"raw", "getState"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto cmd = parseCommand(c.args, error);
        ASSERT_TRUE(cmd) << c.args.back() << ": " << error;
        EXPECT_EQ(cmd->observer, c.observer) << c.args.back();
        EXPECT_EQ(cmd->status, c.status) << c.args.back();
        EXPECT_EQ(cmd->watch, c.watch) << c.args.back();
        EXPECT_EQ(cmd->stats, c.stats) << c.args.back();
    }
    std::string error;
    // watch's request type is watch and status's is getState; an unknown option after watch or a
    // surplus word after status is refused.
    EXPECT_EQ(parseCommand({"watch"}, error)->request.type, "watch");
    EXPECT_EQ(parseCommand({"status"}, error)->request.type, "getState");
    EXPECT_FALSE(parseCommand({"watch", "--rates"}, error));
    EXPECT_FALSE(parseCommand({"status", "now"}, error));
}

// --help, -h and help yield the whole usage, also after a global option; a command followed by a
// help flag yields that command's own usage, even where the flag sits in the place of an option's
// value, as after apply-ssh --generation. Help for an unknown command is refused with the
// unknown-command error.
TEST(Tarvoctl, HelpIsTheUsageOrOneCommandsUsage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"help"}, {"--json", "--help"}}) {
        std::string error;
        const auto cmd = parseCommand(args, error);
        ASSERT_TRUE(cmd) << args.back() << ": " << error;
        EXPECT_TRUE(cmd->help);
        EXPECT_EQ(cmd->helpText, usage());
    }
    std::string error;
    auto cmd = parseCommand({"watch", "--help"}, error);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->helpText,
              "usage: tarvoctl [OPTIONS] watch [--stats]\n"
              "every stateChanged event as it happens, one line each;\n"
              "--stats adds a line per second with the receive and send\n"
              "rates\n");
    cmd = parseCommand({"apply-ssh", "--generation", "-h"}, error);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->helpText.rfind("usage: tarvoctl [OPTIONS] apply-ssh --generation N", 0), 0u);
    EXPECT_FALSE(parseCommand({"frobnicate", "--help"}, error));
    EXPECT_EQ(error, "unknown command frobnicate");
    // Every command the usage lists has a usage of its own.
    for (const char* name :
         {"status", "get-state", "get-stats", "watch", "get-public-key", "stop", "apply-ssh",
          "apply-wireguard", "set-log-path", "set-logging", "session", "raw"}) {
        // Each command must accept --help, and the full usage must name it at the start of a line
        // indented by two blanks.
        cmd = parseCommand({name, "--help"}, error);
        ASSERT_TRUE(cmd) << name;
        EXPECT_NE(usage().find(std::string("\n  ") + name), std::string::npos) << name;
    }
}

// Worked numbers: 3725 seconds is 1h 2m 5s, 4000 seconds is 1h 6m 40s, 1536 bytes is 1.50 KiB and
// 35022234 bytes divided by 1048576 is about 33.40 MiB. needsRestart 0 prints no line, and
// lastError moves to the last line, after transfer, whatever its place in the answer.
TEST(Tarvoctl, StatusSummarisesStateAndStats) {
    const tunnel::Message state{"response",
                                {{"ok", "1"},
                                 {"state", "connected"},
                                 {"generation", "5"},
                                 {"needsRestart", "0"},
                                 {"lastError", "SSH handshake failed"},
                                 {"provider", "ssh"},
                                 {"endpoint", "10.95.0.1:2222"},
                                 {"connectedSeconds", "3725"},
                                 {"lastFailureSeconds", "4000"}},
                                {}};
    const tunnel::Message stats{
        "response", {{"ok", "1"}, {"rxBytes", "1536"}, {"txBytes", "35022234"}}, {}};
    EXPECT_EQ(formatStatus(state, stats, false),
              "tunnel: connected\n"
              "  generation: 5\n"
              "  provider: ssh\n"
              "  endpoint: 10.95.0.1:2222\n"
              "  connected for: 1h 2m 5s\n"
              "  transfer: 1.50 KiB received, 33.40 MiB sent\n"
              "  last failure: 1h 6m 40s ago: SSH handshake failed\n");
    // The JSON summary keeps getState's fields in their order without ok, then appends getStats's
    // fields without ok, as one object of type status.
    EXPECT_EQ(formatStatus(state, stats, true),
              "{\"type\":\"status\",\"fields\":[[\"state\",\"connected\"],"
              "[\"generation\",\"5\"],[\"needsRestart\",\"0\"],"
              "[\"lastError\",\"SSH handshake failed\"],[\"provider\",\"ssh\"],"
              "[\"endpoint\",\"10.95.0.1:2222\"],[\"connectedSeconds\",\"3725\"],"
              "[\"lastFailureSeconds\",\"4000\"],[\"rxBytes\",\"1536\"],"
              "[\"txBytes\",\"35022234\"]]}\n");
    // The control channel's bare answer, as with --control.
    const tunnel::Message bare{"response",
                               {{"ok", "1"},
                                {"state", "idle"},
                                {"generation", "0"},
                                {"needsRestart", "1"},
                                {"leakProtection", "1"}},
                               {}};
    // Lines for absent fields are left out; needsRestart 1 prints yes, leakProtection 1 prints on,
    // and with no lastError the failure line reads none.
    EXPECT_EQ(formatStatus(bare, stats, false),
              "tunnel: idle\n"
              "  generation: 0\n"
              "  needs restart: yes\n"
              "  leak protection: on\n"
              "  transfer: 1.50 KiB received, 33.40 MiB sent\n"
              "  last failure: none\n");
}

// Rates are the counter difference over the interval: rx rose by 2048 bytes in 2 seconds, 1024 B/s
// shown as 1.00 KiB/s, and tx is unchanged at 0 B/s. The totals come from the current answer: 3048
// bytes is about 2.98 KiB and 5000 about 4.88 KiB.
TEST(Tarvoctl, RatesAndUnits) {
    const tunnel::Message before{"response", {{"rxBytes", "1000"}, {"txBytes", "5000"}}, {}};
    const tunnel::Message after{"response", {{"rxBytes", "3048"}, {"txBytes", "5000"}}, {}};
    EXPECT_EQ(formatRates(before, after, 2.0, false),
              "stats rx 1.00 KiB/s, tx 0 B/s (2.98 KiB received, 4.88 KiB sent)\n");
    EXPECT_EQ(formatRates(before, after, 2.0, true),
              "{\"type\":\"stats\",\"fields\":[[\"rxBytesPerSecond\",\"1024\"],"
              "[\"txBytesPerSecond\",\"0\"],[\"rxBytes\",\"3048\"],[\"txBytes\",\"5000\"]]}\n");
    // A current answer without the counters gives an empty string, so no line is printed.
    EXPECT_EQ(formatRates(before, tunnel::Message{}, 1.0, false), "");
    // Below 1024 a size is a whole number of bytes; from 1024 it has two decimals in binary units,
    // TiB being the largest, so 5 << 50 bytes shows as 5120.00 TiB.
    EXPECT_EQ(formatBytes(0), "0 B");
    EXPECT_EQ(formatBytes(1023), "1023 B");
    EXPECT_EQ(formatBytes(1024), "1.00 KiB");
    EXPECT_EQ(formatBytes(uint64_t{5} << 40), "5.00 TiB");
    EXPECT_EQ(formatBytes(uint64_t{5} << 50), "5120.00 TiB");
    // Zero units above the largest non-zero one are dropped, lower ones kept: 3600 is 1h 0m 0s,
    // and 90061 is 86400 + 3600 + 60 + 1, so 1d 1h 1m 1s.
    EXPECT_EQ(formatDuration(0), "0s");
    EXPECT_EQ(formatDuration(61), "1m 1s");
    EXPECT_EQ(formatDuration(3600), "1h 0m 0s");
    EXPECT_EQ(formatDuration(90061), "1d 1h 1m 1s");
}

}  // namespace
// Blanks and tabs separate words and a trailing CR joins no word; double quotes group text into
// one word and are removed, an empty pair gives an empty word, an unclosed quote runs to the end
// of the line, and empty, blank or # lines give nullopt.
TEST(SplitSessionLine, QuotesKeepBlanksInsideAWord) {
    using Words = std::vector<std::string>;
    // Inside $'...' the escapes for line feed, CR, tab, \x with one or two hex digits, backslash
    // and both quotes are translated; an unknown escape or \x without a hex digit is kept as
    // written, and an unclosed $' runs to the end of the line.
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
    // The comparison is between optionals, so a line meant to give nullopt fails if it returns an
    // empty vector instead.
    for (const auto& [line, words] : cases) {
        EXPECT_EQ(splitSessionLine(line), words) << line;
    }
}

}  // namespace tarvo::ctl
