/*
 * Drives RequestDispatcher against a real Orchestrator built from a fake SSH client, a fake
 * WireGuard backend and a manual retry clock. The dispatcher's callback calls straight into that
 * orchestrator and reports success. Each test sends requests and compares the exact reply field
 * lists, in order, along with the orchestrator's generation, state, needsRestart flag and the
 * recorded log lines. Every log line is both recorded and passed to a LogSink writing into a
 * captured console and a simulated file system. Where the orchestrator acts after a request
 * returns, tests wait for a log line or poll state instead of checking at once.
 */
#include "service/control/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "service/logging/log_recorder.h"
#include "service/orchestrator/orchestrator_fakes.h"
#include "tarvo/platform/sim/sim_files.h"

namespace tarvo::tunnel {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Message request(const std::string& type, Fields fields = {}, std::vector<uint8_t> blob = {}) {
    return Message{type, std::move(fields), std::move(blob)};
}

// Field order matters: a test overwrites fields[2], the peerPublicKey entry, by index.
Fields wireGuardFields(const std::string& generation) {
    return {{"generation", generation},
            {"provider", "wireguard"},
            {"peerPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
            {"endpointIp", "203.0.113.7"},
            {"endpointPort", "51820"},
            {"allowedIps", "10.0.0.0/8"},
            {"clientAddress", "10.8.0.2/32"},
            {"serviceVirtualIp", "10.8.0.1"}};
}

class Dispatcher : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the recorder, console, files and clock exist
    // before sink, and dispatcher is built before orchestrator. That is fine because its callback
    // only dereferences orchestrator when a request runs, after the constructor body has set it.
    Dispatcher()
        : files(platform::kWindowsPaths),
          sink({console, files, clock, platform::kWindowsPaths}),
          dispatcher(
              [this](const std::function<void(Orchestrator&)>& fn) {
                  fn(*orchestrator);
                  return true;
              },
              sink, logger()) {
        // The raw pointer is kept before ownership moves into parts, so tests can change the
        // fake's behaviour later.
        auto ssh = std::make_unique<fakes::FakeSsh>();
        fakeSsh = ssh.get();
        OrchestratorParts parts;
        parts.ssh = std::move(ssh);
        parts.wireGuard = std::make_unique<fakes::FakeWireGuard>();
        parts.clock = std::make_shared<fakes::ManualRetryClock>();
        // The orchestrator gets this fixture's logger, so its lines land in log and sink. Both are
        // declared before it and so are destroyed after it.
        orchestrator = std::make_unique<Orchestrator>(logger(), nullptr, std::move(parts));
        orchestrator->start();
        files.addRoot(u"C:");
    }

    // Every line is recorded as written and also goes through the sink, which stays off unless
    // a test switches it on.
    Logger logger() {
        return [this](const std::string& text) {
            log.logger()(text);
            sink.logMessage(text);
        };
    }
    bool logged(const std::string& text) { return log.logged(text); }
    bool waitLogged(const std::string& text) { return log.waitLogged(text); }

    LogRecorder log;
    platform::sim::CaptureConsole console;
    platform::sim::SimFileSystem files;
    platform::sim::ManualClock clock;
    LogSink sink;
    fakes::FakeSsh* fakeSsh = nullptr;
    std::unique_ptr<Orchestrator> orchestrator;
    RequestDispatcher dispatcher;
};

// Cases run in order against one orchestrator, so later ones depend on earlier ones. The 32-byte
// WireGuard case moves the generation to 3, which makes the final generation-2 ssh case stale.
TEST_F(Dispatcher, ApplyConfigArguments) {
    struct Case {
        Fields fields;
        std::vector<uint8_t> blob;
        Fields response;
    };
    const Fields malformed{{"ok", "0"}, {"error", "ipcMalformed"}};
    const Fields accepted{{"ok", "1"}, {"accepted", "1"}};
    // Missing, non-numeric and negative generations are all malformed. Provider names match
    // exactly, so "WireGuard" does not take the wireguard path. A 31-byte key blob fails parsing.
    const Case cases[] = {
        {{{"provider", "ssh"}}, {}, malformed},
        {{{"generation", "abc"}, {"provider", "ssh"}}, {}, malformed},
        {{{"generation", "-1"}, {"provider", "ssh"}}, {}, malformed},
        {{{"generation", "0"}}, {}, {{"ok", "0"}, {"error", "invalidOnlineConfig"}}},
        {{{"generation", "0"}, {"provider", ""}},
         {},
         {{"ok", "0"}, {"error", "invalidOnlineConfig"}}},
        {{{"generation", "0"}, {"provider", "WireGuard"}},
         {},
         {{"ok", "0"}, {"error", "unsupportedProvider"}}},
        {{{"generation", "0"}, {"provider", "ssh"}}, {}, accepted},
        {wireGuardFields("3"),
         std::vector<uint8_t>(31, 7),
         {{"ok", "0"}, {"error", "invalidConfig"}}},
        {wireGuardFields("3"), std::vector<uint8_t>(32, 7), accepted},
        {{{"generation", "2"}, {"provider", "ssh"}},
         {},
         {{"ok", "0"}, {"error", "staleGeneration"}}},
    };
    for (const auto& c : cases) {
        const Message response = dispatcher.handleRequest(request("applyConfig", c.fields, c.blob));
        EXPECT_EQ(response.type, "response");
        EXPECT_EQ(response.fields, c.response) << getField(request("", c.fields), "generation");
    }
    EXPECT_TRUE(
        logged("ipc: wireguard config rejected: private key blob must be exactly 32 bytes"));
    // The rejected stale case left the accepted generation 3 in place.
    EXPECT_EQ(orchestrator->generation(), 3u);
}

TEST_F(Dispatcher, AnInvalidWireGuardConfigIsRejectedBeforeTheOrchestrator) {
    Fields fields = wireGuardFields("1");
    // An mtu of 100 passes parsing but fails validation, as the expected "invalid" log prefix,
    // rather than "rejected", shows.
    fields.push_back({"mtu", "100"});
    const Message response =
        dispatcher.handleRequest(request("applyConfig", fields, std::vector<uint8_t>(32, 1)));
    EXPECT_EQ(getField(response, "error"), "invalidConfig");
    // Generation 0 shows the orchestrator never saw the configuration.
    EXPECT_EQ(orchestrator->generation(), 0u);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("ipc: wireguard config invalid: ", 0) == 0;
    }));
}

// A driver drops such a peer, so the configuration could never work; it must not reach the
// orchestrator, which would take the running tunnel down for it.
TEST_F(Dispatcher, APeerKeyEqualToTheClientsOwnIsRejectedBeforeTheOrchestrator) {
    // X25519 vector of RFC 7748: this private key's public key is the peer key below.
    const std::vector<uint8_t> privateKey{0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d,
                                          0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                                          0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a,
                                          0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
    Fields fields = wireGuardFields("1");
    // fields[2] is the peerPublicKey entry of wireGuardFields.
    fields[2].second = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    const Message response = dispatcher.handleRequest(request("applyConfig", fields, privateKey));
    EXPECT_EQ(getField(response, "error"), "invalidConfig");
    EXPECT_EQ(orchestrator->generation(), 0u);
    EXPECT_TRUE(
        logged("ipc: wireguard config invalid: peer public key is the client's own public key"));
}

// An absent reason becomes ipc and an empty one stays empty. waitLogged is used because the stop
// line may be written after handleRequest returns.
TEST_F(Dispatcher, StopReasons) {
    dispatcher.handleRequest(request("stop"));
    EXPECT_TRUE(waitLogged("orchestrator: stopped reason=ipc"));
    dispatcher.handleRequest(request("stop", {{"reason", ""}}));
    EXPECT_TRUE(waitLogged("orchestrator: stopped reason="));
    EXPECT_EQ(dispatcher.handleRequest(request("stop", {{"reason", "user"}})).fields,
              (Fields{{"ok", "1"}}));
    EXPECT_TRUE(waitLogged("orchestrator: stopped reason=user"));
}

TEST_F(Dispatcher, StateStatsAndPublicKey) {
    EXPECT_EQ(dispatcher.handleRequest(request("getState")).fields,
              (Fields{{"ok", "1"}, {"state", "idle"}, {"generation", "0"}, {"needsRestart", "0"}}));
    // Making the fake's start fail drives the orchestrator to failed, with lastError
    // tunnelStartFailed.
    fakeSsh->startResult = false;
    dispatcher.handleRequest(request("applyConfig", {{"generation", "4"}, {"provider", "ssh"}}));
    // Polls for up to about five seconds in 1 ms steps, since the failure arrives after the
    // request returns.
    for (int i = 0; i < 5000 && orchestrator->state() != "failed"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(dispatcher.handleRequest(request("getState")).fields,
              (Fields{{"ok", "1"},
                      {"state", "failed"},
                      {"generation", "4"},
                      {"needsRestart", "0"},
                      {"lastError", "tunnelStartFailed"}}));
    // 111 and 222 pass through as decimal text, as the fakes report them.
    EXPECT_EQ(dispatcher.handleRequest(request("getStats")).fields,
              (Fields{{"ok", "1"}, {"rxBytes", "111"}, {"txBytes", "222"}}));
    // A full tunnel's blocking rules, while in place.
    fakeSsh->leak = true;
    // leakProtection appears only once the fake reports it, so the earlier getState replies lack
    // it.
    EXPECT_EQ(getField(dispatcher.handleRequest(request("getState")), "leakProtection"), "1");
    EXPECT_EQ(dispatcher.handleRequest(request("getPublicKey")).fields,
              (Fields{{"ok", "1"}, {"publicKey", "ssh-ed25519 key1"}}));
    // With no key the fake yields an empty key, which the dispatcher maps to keyUnavailable.
    fakeSsh->hasKey = false;
    EXPECT_EQ(dispatcher.handleRequest(request("getPublicKey")).fields,
              (Fields{{"ok", "0"}, {"error", "keyUnavailable"}}));
}

TEST_F(Dispatcher, StreamStateNeedsAStateField) {
    // A request with no state field is malformed before the orchestrator is reached.
    EXPECT_EQ(getField(dispatcher.handleRequest(request("streamState")), "error"), "ipcMalformed");
    EXPECT_EQ(dispatcher.handleRequest(request("streamState", {{"state", "disconnected"}})).fields,
              (Fields{{"ok", "1"}}));
    EXPECT_TRUE(orchestrator->needsRestart());  // no generation reads as 0, the current one
}

TEST_F(Dispatcher, StreamStateGenerations) {
    // Generation 3 is applied and the ssh data plane brought up first, so later reports are judged
    // against 3.
    dispatcher.handleRequest(request("applyConfig", {{"generation", "3"}, {"provider", "ssh"}}));
    ASSERT_TRUE(waitLogged("orchestrator: data plane up, awaiting ssh handshake"));
    const Fields ok{{"ok", "1"}};
    const Fields malformed{{"ok", "0"}, {"error", "ipcMalformed"}};
    struct Case {
        const char* generation;  // null: no field
        Fields response;
        bool needsRestart;
    };
    // A negative generation is unusable, as for applyConfig; text that is not a number reads
    // as 0, which is stale here.
    const Case cases[] = {
        {"-1", malformed, false}, {"-9223372036854775808", malformed, false},
        {"abc", ok, false},       {nullptr, ok, false},
        {"2", ok, false},         {"3", ok, true},
    };
    // Cases run in order, and needsRestart stays false until the report at the current generation
    // 3. The most negative int64 is rejected like -1, while 2, missing and text reading as 0 are
    // stale and dropped.
    for (const auto& c : cases) {
        Fields fields{{"state", "disconnected"}};
        if (c.generation != nullptr) {
            fields.push_back({"generation", c.generation});
        }
        EXPECT_EQ(dispatcher.handleRequest(request("streamState", fields)).fields, c.response)
            << (c.generation ? c.generation : "none");
        EXPECT_EQ(orchestrator->needsRestart(), c.needsRestart)
            << (c.generation ? c.generation : "none");
    }
    // The drop line shows that non-numeric and missing generations were read as 0.
    EXPECT_TRUE(logged("orchestrator: drop stale streamState=disconnected generation=0"));
}

// A line break in client text must not start a line of its own in the log; the answers and
// what the orchestrator acts on stay as they were.
TEST_F(Dispatcher, ClientTextCannotForgeLogLines) {
    // Console mode and enabled logging make the sink print each line to the captured console.
    sink.setConsoleMode(true);
    sink.setLoggingEnabled(true);
    // Lines recorded before logging was on never reached the console, so the count starts here.
    const size_t loggedBefore = log.lines().size();
    dispatcher.handleRequest(request("applyConfig", {{"generation", "3"}, {"provider", "ssh"}}));
    ASSERT_TRUE(waitLogged("orchestrator: data plane up, awaiting ssh handshake"));
    const std::string forged = "\r\n[tarvo-tunnel-svc] orchestrator: forged";
    // Generation 1 is stale against 3, so this report is dropped, and the drop log line carries
    // the forged text.
    EXPECT_EQ(dispatcher
                  .handleRequest(request("streamState",
                                         {{"state", "disconnected" + forged}, {"generation", "1"}}))
                  .fields,
              (Fields{{"ok", "1"}}));
    EXPECT_EQ(dispatcher.handleRequest(request("stop", {{"reason", "user" + forged}})).fields,
              (Fields{{"ok", "1"}}));
    ASSERT_TRUE(waitLogged("orchestrator: stopped reason=user" + forged));
    orchestrator->shutdown();  // no line comes after this
    // This is the expected form: each CR and LF is written as an escaped code, keeping the rest of
    // the text on the same line.
    const std::string escaped = "\\x{0d}\\x{0a}[tarvo-tunnel-svc] orchestrator: forged";
    const std::string out = console.out();
    for (const std::string line :
         {"orchestrator: run stop reason=user" + escaped,
          "orchestrator: stopped reason=user" + escaped,
          "orchestrator: drop stale streamState=disconnected" + escaped + " generation=1"}) {
        // Each line must appear whole, with the prefix, the escaped text and a closing newline.
        EXPECT_NE(out.find("[tarvo-tunnel-svc] " + line + "\n"), std::string::npos) << line;
    }
    // One console line per logged text, each with its own prefix: nothing forged a line.
    const size_t printed = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(printed, log.lines().size() - loggedBefore) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("[tarvo-tunnel-svc] ")) << line;
        EXPECT_FALSE(line.starts_with("[tarvo-tunnel-svc] orchestrator: forged")) << line;
    }
}

TEST_F(Dispatcher, LoggingRequests) {
    // A missing or empty path is malformed.
    EXPECT_EQ(getField(dispatcher.handleRequest(request("setLogPath")), "error"), "ipcMalformed");
    EXPECT_EQ(getField(dispatcher.handleRequest(request("setLogPath", {{"path", ""}})), "error"),
              "ipcMalformed");
    EXPECT_EQ(dispatcher.handleRequest(request("setLogPath", {{"path", "C:/Logs/app/"}})).fields,
              (Fields{{"ok", "1"}}));
    // The directory comes back with backslashes and without the trailing separator.
    EXPECT_EQ(sink.logDirectory(), u"C:\\Logs\\app");
    EXPECT_TRUE(logged("log directory set by app"));

    // Cases alternate so each step shows a change: 0 turns logging off, while non-numeric, missing
    // and 2 all leave it on.
    const std::pair<Fields, bool> cases[] = {{{{"enabled", "0"}}, false},
                                             {{{"enabled", "abc"}}, true},
                                             {{{"enabled", "0"}}, false},
                                             {{}, true},
                                             {{{"enabled", "2"}}, true}};
    for (const auto& [fields, on] : cases) {
        dispatcher.handleRequest(request("setLoggingEnabled", fields));
        EXPECT_EQ(sink.loggingEnabled(), on);
    }
}

TEST_F(Dispatcher, UnknownRequestsAreNotImplemented) {
    // Type matching is exact: a lowercase variant and the reply type itself are unknown requests.
    for (const char* type : {"resolveViaPhysical", "getstate", "response"}) {
        EXPECT_EQ(dispatcher.handleRequest(request(type)).fields,
                  (Fields{{"ok", "0"}, {"error", "notImplemented"}}));
    }
}

TEST(StateChangedEvent, CarriesTheErrorOnlyWithAReason) {
    EXPECT_EQ(makeStateChangedEvent("connecting", 6, "").fields,
              (Fields{{"state", "connecting"}, {"generation", "6"}}));
    EXPECT_EQ(makeStateChangedEvent("failed", 4, "sessionRetryFailed").fields,
              (Fields{{"state", "failed"}, {"generation", "4"}, {"error", "sessionRetryFailed"}}));
    EXPECT_EQ(stateChangeLogLine("failed", 4, "sessionRetryFailed"),
              "state -> failed gen=4 reason=sessionRetryFailed");
    // 18446744073709551615 is the largest uint64_t, printed in full.
    EXPECT_EQ(stateChangeLogLine("connected", 18446744073709551615ULL, ""),
              "state -> connected gen=18446744073709551615");
}

}  // namespace
}  // namespace tarvo::tunnel
