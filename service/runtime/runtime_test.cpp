#include "service/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "service/logging/log_recorder.h"
#include "service/orchestrator/orchestrator_fakes.h"
#include "tarvo/platform/sim/sim_channel.h"
#include "tarvo/platform/sim/sim_files.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::SimChannelEndpoint;

// A runtime over the in-process channel and fake engines.
class RuntimeFixture : public ::testing::Test {
  protected:
    RuntimeFixture()
        : files(platform::kWindowsPaths), sink({console, files, clock, platform::kWindowsPaths}) {
        RuntimeDeps deps;
        deps.logger = log.logger();
        deps.logSink = &sink;
        deps.requestShutdown = [this] { ++shutdownRequests; };
        deps.makeEndpoint = [this] {
            auto owned = std::make_unique<SimChannelEndpoint>();
            endpoint = owned.get();
            return owned;
        };
        deps.makeOrchestratorParts = [this](const Logger&) {
            OrchestratorParts parts;
            auto ssh = std::make_unique<fakes::FakeSsh>();
            fakeSsh = ssh.get();
            parts.ssh = std::move(ssh);
            parts.wireGuard = std::make_unique<fakes::FakeWireGuard>();
            parts.clock = std::make_shared<fakes::ManualRetryClock>();
            return parts;
        };
        deps.steps.checkDnsClientService = [](const Logger& l) { l("dns check"); };
        deps.steps.checkNetKvmDriver = [](const Logger& l) { l("netkvm check"); };
        deps.steps.replayChangeJournal = [](const Logger& l) { l("journal replay"); };
        deps.steps.removeStaleNrptRule = [](const Logger& l) { l("nrpt clean-up"); };
        deps.steps.hardenPrivileges = [](const Logger& l) { l("hardening"); };
        runtime = std::make_unique<Runtime>(std::move(deps));
    }

    std::unique_ptr<SimChannelEndpoint::Client> connect() {
        uint32_t error = 0;
        auto client = endpoint->connect(error);
        EXPECT_TRUE(client);
        EXPECT_TRUE(waitLogged("ipc: client connected"));
        return client;
    }

    static bool read(SimChannelEndpoint::Client& client, Message& out) {
        std::vector<uint8_t> header;
        std::vector<uint8_t> payload;
        return client.read(kFrameHeaderSize, header) &&
               client.read(decodeFrameLength(header.data()), payload) &&
               decodeMessage(payload, out);
    }

    bool logged(const std::string& text) { return log.logged(text); }
    bool waitLogged(const std::string& text) { return log.waitLogged(text); }

    LogRecorder log;
    platform::sim::CaptureConsole console;
    platform::sim::SimFileSystem files;
    platform::sim::ManualClock clock;
    LogSink sink;
    std::atomic<int> shutdownRequests{0};
    SimChannelEndpoint* endpoint = nullptr;
    fakes::FakeSsh* fakeSsh = nullptr;
    std::unique_ptr<Runtime> runtime;
};

TEST_F(RuntimeFixture, StartsInOrderServesRequestsAndDeliversStateEvents) {
    ASSERT_TRUE(runtime->start());
    {
        const auto lines = log.lines();
        // What a dead run left is undone before the control channel listens.
        const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
        EXPECT_EQ(head, (std::vector<std::string>{"dns check", "netkvm check", "journal replay",
                                                  "nrpt clean-up", "hardening"}));
        EXPECT_EQ(lines.back(), "runtime started");
    }
    auto client = connect();
    client->write(
        encodeFrame(Message{"applyConfig", {{"generation", "7"}, {"provider", "ssh"}}, {}}));
    Message m;
    // The response and the event may come in either order.
    std::vector<Message> got;
    while (got.size() < 2 && read(*client, m)) {
        got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(),
              [](const Message& a, const Message& b) { return a.type < b.type; });
    EXPECT_EQ(got[0].fields, (decltype(m.fields){{"ok", "1"}, {"accepted", "1"}}));
    EXPECT_EQ(got[1].type, "stateChanged");
    EXPECT_EQ(got[1].fields, (decltype(m.fields){{"state", "connecting"}, {"generation", "7"}}));
    EXPECT_TRUE(waitLogged("state -> connecting gen=7"));

    client->write(encodeFrame(Message{"setLoggingEnabled", {{"enabled", "1"}}, {}}));
    ASSERT_TRUE(read(*client, m));
    EXPECT_TRUE(sink.loggingEnabled());

    runtime->stop();
    EXPECT_TRUE(client->waitClosedByServer(0));
    EXPECT_TRUE(logged("runtime stopped"));
    EXPECT_EQ(shutdownRequests, 0);
}

TEST_F(RuntimeFixture, AUserStopOrADepartedClientEndsTheService) {
    for (const bool byRequest : {true, false}) {
        ASSERT_TRUE(runtime->start());
        auto client = connect();
        std::vector<Message> received;
        std::thread reader;
        if (byRequest) {
            // The client keeps reading while the service winds down, as the application does.
            reader = std::thread([&] {
                Message m;
                while (read(*client, m)) {
                    received.push_back(m);
                }
            });
            client->write(encodeFrame(Message{"stop", {{"reason", "user"}}, {}}));
            ASSERT_TRUE(waitLogged("orchestrator: stopped reason=user"));
        } else {
            client->close();
            ASSERT_TRUE(waitLogged("orchestrator: stopped reason=clientGone"));
        }
        for (int i = 0; i < 5000 && shutdownRequests == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(shutdownRequests.exchange(0), 1);
        runtime->stop();
        if (reader.joinable()) {
            reader.join();
            // The stop's own answer and the events before the service went away all arrive.
            std::vector<std::string> seen;
            for (const Message& m : received) {
                std::string line = m.type;
                for (const auto& [key, value] : m.fields) {
                    line += " " + key + "=" + value;
                }
                seen.push_back(line);
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, (std::vector<std::string>{"response ok=1",
                                                      "stateChanged state=stopped generation=0",
                                                      "stateChanged state=stopping generation=0"}));
        }
        log.clear();
    }
}

TEST_F(RuntimeFixture, StateChangesDuringTeardownNeverReachAStoppedServer) {
    ASSERT_TRUE(runtime->start());
    auto client = connect();
    client->write(
        encodeFrame(Message{"applyConfig", {{"generation", "1"}, {"provider", "ssh"}}, {}}));
    ASSERT_TRUE(waitLogged("state -> connecting gen=1"));
    // A backlog of engine events keeps the worker producing state changes while the runtime
    // stops the server and then the orchestrator.
    for (int i = 0; i < 300; ++i) {
        fakeSsh->fail("ssh engine: session failed");
        fakeSsh->connected();
    }
    runtime->stop();
    EXPECT_TRUE(logged("runtime stopped"));
}

}  // namespace
}  // namespace tarvo::tunnel
