/*
 * Tests ObserverRequests against a real Orchestrator running on fake engines. A RequestDispatcher
 * runs over the same orchestrator, so the observer's answers can be compared field by field with
 * the control channel's. TunnelStatus is tested on its own with a clock that the test moves by
 * hand.
 */
#include "service/control/observer_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/control/dispatcher.h"
#include "service/logging/log_recorder.h"
#include "service/orchestrator/orchestrator_fakes.h"
#include "tarvo/platform/sim/sim_files.h"

namespace tarvo::tunnel {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using TimePoint = std::chrono::steady_clock::time_point;

class ObserverRequestsTest : public ::testing::Test {
  protected:
    // Members are initialized in declaration order, so snapshot and status already exist when
    // observer binds to them. The orchestrator, created in the body, publishes into that same
    // snapshot.
    ObserverRequestsTest()
        : files(platform::kWindowsPaths),
          sink({console, files, clock, platform::kWindowsPaths}),
          dispatcher(
              [this](const std::function<void(Orchestrator&)>& fn) {
                  // The dispatcher's functions run at once on the calling thread, against the
                  // orchestrator built in the body.
                  fn(*orchestrator);
                  return true;
              },
              sink, log.logger()),
          status([this] { return now; }),
          observer(*snapshot, status) {
        auto ssh = std::make_unique<fakes::FakeSsh>();
        fakeSsh = ssh.get();
        OrchestratorParts parts;
        parts.snapshot = snapshot;
        parts.ssh = std::move(ssh);
        parts.wireGuard = std::make_unique<fakes::FakeWireGuard>();
        parts.clock = std::make_shared<fakes::ManualRetryClock>();
        orchestrator = std::make_unique<Orchestrator>(log.logger(), nullptr, std::move(parts));
        orchestrator->start();
        files.addRoot(u"C:");
    }

    LogRecorder log;
    platform::sim::CaptureConsole console;
    platform::sim::SimFileSystem files;
    platform::sim::ManualClock clock;
    LogSink sink;
    fakes::FakeSsh* fakeSsh = nullptr;
    std::unique_ptr<Orchestrator> orchestrator;
    RequestDispatcher dispatcher;
    // The status's clock returns this value, which the test moves by hand.
    TimePoint now{};
    TunnelStatus status;
    std::shared_ptr<TunnelSnapshot> snapshot = std::make_shared<TunnelSnapshot>();
    ObserverRequests observer;
};

// The observer's answer must begin with exactly the control channel's fields; it may add fields
// after them. The observer is given an extra request field that it must ignore.
TEST_F(ObserverRequestsTest, StateAndStatsCarryTheControlChannelsFieldsFirst) {
    OnlineConfig config;
    config.provider = "ssh";
    config.endpoint = "203.0.113.7:22";
    ASSERT_TRUE(orchestrator->applyConfig(config, 4, nullptr));
    // This polls up to about 5 s each, first for the engine start, then for the error, then for
    // nonzero counters.
    for (int i = 0; i < 5000 && fakeSsh->starts.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fakeSsh->fail("ssh engine: auth failed");  // a lastError, so getState has all its fields
    for (int i = 0; i < 5000 && orchestrator->lastError().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(orchestrator->lastError().empty());
    // The counters are read on a thread of their own.
    for (int i = 0; i < 5000 && snapshot->read().txBytes == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const char* type : {"getState", "getStats"}) {
        SCOPED_TRACE(type);
        const Message control = dispatcher.handleRequest(Message{type, {}, {}});
        const Message seen = observer.handleRequest(Message{type, {{"extra", "1"}}, {}});
        ASSERT_GE(seen.fields.size(), control.fields.size());
        EXPECT_EQ(seen.type, "response");
        EXPECT_EQ(Fields(seen.fields.begin(), seen.fields.begin() + control.fields.size()),
                  control.fields);
    }
    // Both answers to "getStats" are built from the same snapshot, so they must match in full.
    EXPECT_EQ(observer.handleRequest(Message{"getStats", {}, {}}).fields,
              dispatcher.handleRequest(Message{"getStats", {}, {}}).fields);
}

// Every request other than the two reads is refused with "readOnly", including the lowercase
// variant.
TEST_F(ObserverRequestsTest, EveryOtherRequestIsReadOnlyAndChangesNothing) {
    const Message requests[] = {
        {"applyConfig", {{"generation", "9"}, {"provider", "ssh"}, {"endpoint", "x:22"}}, {}},
        {"applyConfig",
         {{"generation", "9"}, {"provider", "wireguard"}},
         std::vector<uint8_t>(32, 0x41)},
        {"stop", {{"reason", "user"}}, {}},
        {"streamState", {{"state", "disconnected"}, {"generation", "0"}}, {}},
        {"setLogPath", {{"path", "C:\\logs"}}, {}},
        {"setLoggingEnabled", {{"enabled", "1"}}, {}},
        {"getPublicKey", {}, {}},
        {"resolveViaPhysical", {}, {}},
        {"getstate", {}, {}},
    };
    for (const Message& request : requests) {
        SCOPED_TRACE(request.type);
        EXPECT_EQ(observer.handleRequest(request).fields,
                  (Fields{{"ok", "0"}, {"error", "readOnly"}}));
    }
    // Once queued work has run, the idle state, generation 0, absent engine start and unchanged
    // logging settings show the refused requests had no effect.
    orchestrator->shutdown();  // runs whatever might have been queued
    EXPECT_EQ(orchestrator->state(), "idle");
    EXPECT_EQ(orchestrator->generation(), 0u);
    EXPECT_FALSE(orchestrator->needsRestart());
    EXPECT_EQ(fakeSsh->starts.load(), 0);
    EXPECT_FALSE(sink.loggingEnabled());
    EXPECT_TRUE(sink.logDirectory().empty());
}

// Only applyConfig answered with ok=1 changes provider and endpoint; a refused one and a getState
// carrying an endpoint field are ignored.
TEST(TunnelStatus, FollowsAcceptedConfigurationsAndStateChanges) {
    TimePoint now{};
    TunnelStatus status([&] { return now; });
    const auto fields = [&] {
        Message m;
        status.appendTo(m);
        return m.fields;
    };
    EXPECT_EQ(fields(), Fields{});
    const Message ok{"response", {{"ok", "1"}, {"accepted", "1"}}, {}};
    const Message refused{"response", {{"ok", "0"}, {"error", "staleGeneration"}}, {}};
    status.noteRequest(
        Message{"applyConfig", {{"provider", "ssh"}, {"endpoint", "10.95.0.1:2222"}}, {}}, ok);
    status.noteRequest(
        Message{"applyConfig", {{"provider", "ssh"}, {"endpoint", "198.51.100.1:22"}}, {}},
        refused);
    status.noteRequest(Message{"getState", {{"endpoint", "x"}}, {}}, ok);
    EXPECT_EQ(fields(), (Fields{{"provider", "ssh"}, {"endpoint", "10.95.0.1:2222"}}));

    status.noteStateChanged("connecting");
    now += std::chrono::seconds(2);
    status.noteStateChanged("connected");
    // The state has been "connected" for 75.5 s, shown as 75.
    now += std::chrono::milliseconds(75500);
    EXPECT_EQ(
        fields(),
        (Fields{{"provider", "ssh"}, {"endpoint", "10.95.0.1:2222"}, {"connectedSeconds", "75"}}));
    status.noteStateChanged("failed");
    now += std::chrono::seconds(5);
    // Five seconds pass between the failure and the next read. A WireGuard endpoint is built from
    // endpointIp and endpointPort as "ip:port".
    status.noteStateChanged("reconnecting");
    status.noteRequest(
        Message{
            "applyConfig",
            {{"provider", "wireguard"}, {"endpointIp", "203.0.113.7"}, {"endpointPort", "51820"}},
            {}},
        ok);
    EXPECT_EQ(fields(), (Fields{{"provider", "wireguard"},
                                {"endpoint", "203.0.113.7:51820"},
                                {"lastFailureSeconds", "5"}}));
}

}  // namespace
}  // namespace tarvo::tunnel
