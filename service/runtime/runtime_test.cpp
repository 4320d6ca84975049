/*
 * Tests Runtime over the in-process channel and fake engines: the fixture's factories record the
 * endpoints and the fake SSH engine they create, so tests can connect clients and drive engine
 * events. The tests cover start-up order, request and event delivery, shutdown by a user stop or
 * by a departing client, teardown under a backlog of state changes, and the read-only observer
 * endpoint: identical event streams, no stall from a blocked observer or a blocked engine, refusal
 * of every change, and no key in any answer. Collector reads one client's frames on its own thread
 * so a test can wait for a message that arrives after a mark.
 */
#include "service/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
    // sink takes references to console, files and clock, which are declared before it and so are
    // already built.
    RuntimeFixture()
        : files(platform::kWindowsPaths), sink({console, files, clock, platform::kWindowsPaths}) {
        RuntimeDeps deps;
        deps.logger = log.logger();
        deps.logSink = &sink;
        deps.requestShutdown = [this] { ++shutdownRequests; };
        // Keeps a raw pointer before ownership passes to the runtime, so tests can connect; each
        // start replaces it with the new endpoint.
        deps.makeEndpoint = [this] {
            auto owned = std::make_unique<SimChannelEndpoint>();
            endpoint = owned.get();
            return owned;
        };
        deps.makeObserverEndpoint = [this] {
            auto owned = std::make_unique<SimChannelEndpoint>();
            observerEndpoint = owned.get();
            return owned;
        };
        // Called on every start, so fakeSsh always points at the engine of the latest start.
        deps.makeOrchestratorParts = [this](const Logger&) {
            OrchestratorParts parts;
            auto ssh = std::make_unique<fakes::FakeSsh>();
            fakeSsh = ssh.get();
            parts.ssh = std::move(ssh);
            parts.wireGuard = std::make_unique<fakes::FakeWireGuard>();
            parts.clock = std::make_shared<fakes::ManualRetryClock>();
            return parts;
        };
        // Each step logs a distinct line, so the first test can check the order in which they run.
        deps.steps.checkDnsClientService = [](const Logger& l) { l("dns check"); };
        deps.steps.checkNetKvmDriver = [](const Logger& l) { l("netkvm check"); };
        deps.steps.replayChangeJournal = [](const Logger& l) { l("journal replay"); };
        deps.steps.removeStaleNrptRule = [](const Logger& l) { l("nrpt clean-up"); };
        deps.steps.hardenPrivileges = [](const Logger& l) { l("hardening"); };
        runtime = std::make_unique<Runtime>(std::move(deps));
    }

    // Waits for the server to log the connection, so a following write meets an accepted session.
    std::unique_ptr<SimChannelEndpoint::Client> connect() {
        uint32_t error = 0;
        auto client = endpoint->connect(error);
        EXPECT_TRUE(client);
        EXPECT_TRUE(waitLogged("ipc: client connected"));
        return client;
    }

    // A frame is a fixed-size header that holds the payload length, then the payload; a failed
    // read or decode returns false.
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
    SimChannelEndpoint* observerEndpoint = nullptr;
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
    // Sorting by type puts "response" before "stateChanged", whichever arrived first.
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
    // A stop made by the runtime itself does not ask for a shutdown; only the orchestrator's own
    // stop does.
    EXPECT_EQ(shutdownRequests, 0);
}

TEST_F(RuntimeFixture, AUserStopOrADepartedClientEndsTheService) {
    // Both rounds start and stop the same Runtime, so the second round also shows that it can
    // start again after a stop.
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
        // Polls for up to about five seconds; exchange(0) checks for exactly one request and
        // resets the count for the next round.
        for (int i = 0; i < 5000 && shutdownRequests == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(shutdownRequests.exchange(0), 1);
        runtime->stop();
        // Only the user-stop round has a reader; its read loop ends once the server closes the
        // channel.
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
            // Generation 0 shows that the stop came before any configuration was applied.
            EXPECT_EQ(seen, (std::vector<std::string>{"response ok=1",
                                                      "stateChanged state=stopped generation=0",
                                                      "stateChanged state=stopping generation=0"}));
        }
        // Cleared so the second round's waits cannot match lines the first round logged.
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
        // Three hundred failure and reconnect pairs queue far more state changes than can be sent
        // before stop begins.
        fakeSsh->fail("ssh engine: session failed");
        fakeSsh->connected();
    }
    runtime->stop();
    EXPECT_TRUE(logged("runtime stopped"));
}

// Everything one client receives, read on a thread of its own until the server closes.
class Collector {
  public:
    // thread_ is declared last, so every other member exists before run starts on the new thread.
    explicit Collector(SimChannelEndpoint::Client& client)
        : client_(client), thread_([this] { run(); }) {}
    // run sees done_ within one 50 ms header timeout, or has already returned if the server
    // closed.
    ~Collector() {
        done_.store(true);
        thread_.join();
    }

    bool waitFor(const std::function<bool(const Message&)>& match) {
        std::unique_lock lock(mutex_);
        // Waits up to ten seconds for a match among messages at or after seen_; the predicate runs
        // under the mutex.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(got_.begin() + static_cast<ptrdiff_t>(seen_), got_.end(), match);
        });
    }
    // Later waits look only at what arrives after this.
    void mark() {
        std::lock_guard lock(mutex_);
        seen_ = got_.size();
    }
    std::vector<Message> received() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::vector<std::string> stateChanges() {
        std::vector<std::string> lines;
        for (const Message& m : received()) {
            if (m.type == "stateChanged") {
                std::string line;
                for (const auto& [key, value] : m.fields) {
                    line += key + "=" + value + " ";
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

  private:
    void run() {
        while (!done_.load()) {
            std::vector<uint8_t> header;
            std::vector<uint8_t> payload;
            Message m;
            // The 50 ms timeout lets the loop check done_; a timeout after the server has closed
            // ends the thread.
            if (!client_.read(kFrameHeaderSize, header, 50)) {
                if (client_.waitClosedByServer(0)) {
                    return;
                }
                continue;
            }
            // A failed payload read or a bad message ends the thread instead of skipping the
            // frame.
            if (!client_.read(decodeFrameLength(header.data()), payload) ||
                !decodeMessage(payload, m)) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                got_.push_back(m);
            }
            cv_.notify_all();
        }
    }

    SimChannelEndpoint::Client& client_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> got_;
    size_t seen_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool isState(const Message& m, const std::string& state) {
    return m.type == "stateChanged" && getField(m, "state") == state;
}

class RuntimeWithObservers : public RuntimeFixture {
  protected:
    std::unique_ptr<SimChannelEndpoint::Client> observe(bool watch) {
        uint32_t error = 0;
        auto observer = observerEndpoint->connect(error);
        // Busy only until the server has made its next instance.
        for (int i = 0; i < 5000 && !observer && error == platform::kErrorPipeBusy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            observer = observerEndpoint->connect(error);
        }
        EXPECT_TRUE(observer) << error;
        // With watch, the observer sends "watch" and must get one answer holding only ok=1 before
        // the test goes on.
        if (observer && watch) {
            observer->write(encodeFrame(Message{"watch", {}, {}}));
            Message m;
            EXPECT_TRUE(read(*observer, m));
            EXPECT_EQ(m.fields, (decltype(m.fields){{"ok", "1"}}));
        }
        return observer;
    }

    static Message ask(SimChannelEndpoint::Client& observer, Message request) {
        observer.write(encodeFrame(request));
        Message m;
        EXPECT_TRUE(read(observer, m)) << request.type;
        return m;
    }
};

TEST_F(RuntimeWithObservers, ObserversSeeWhatTheClientSeesAndCanNeitherStopNorChangeAnything) {
    ASSERT_TRUE(runtime->start());
    auto client = connect();
    Collector fromClient(*client);
    auto first = observe(true);
    auto second = observe(true);
    auto stalled = observe(true);
    auto leaving = observe(false);
    Collector fromFirst(*first);
    Collector fromSecond(*second);
    // The stalled observer's server-side writes block, so events for it pile up while the others
    // keep flowing.
    stalled->blockServerWrites(true);

    client->write(
        encodeFrame(Message{"applyConfig", {{"generation", "7"}, {"provider", "ssh"}}, {}}));
    ASSERT_TRUE(fromClient.waitFor([](const Message& m) { return isState(m, "connecting"); }));
    // Waits for the engine to start, so its first report has a session to meet.
    for (int i = 0; i < 5000 && fakeSsh->starts.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fewer changes than the client's queue holds, so that it drops none however slow it reads;
    // each one awaited, so that the engine's reports meet the session they are about.
    for (int i = 0; i < 20; ++i) {
        for (const char* state : {"failed", "connected"}) {
            fromClient.mark();
            if (state == std::string("failed")) {
                fakeSsh->fail("ssh engine: session failed");
            } else {
                fakeSsh->connected();
            }
            ASSERT_TRUE(fromClient.waitFor([&](const Message& m) { return isState(m, state); }))
                << i << " " << state;
        }
    }
    // Proves the stalled observer really holds a blocked write before the timing check below.
    ASSERT_TRUE(stalled->waitServerWriteBlocked());

    // The stalled observer holds up none of the client's answers.
    fromClient.mark();
    const auto begin = std::chrono::steady_clock::now();
    client->write(encodeFrame(Message{"getStats", {}, {}}));
    ASSERT_TRUE(fromClient.waitFor([](const Message& m) { return m.type == "response"; }));
    // The two-second bound shows the client's answer was not held behind the stalled observer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));

    // Asking to change anything gets "readOnly" and changes nothing; leaving stops nothing.
    for (const Message& request :
         {Message{"stop", {{"reason", "user"}}, {}},
          Message{"applyConfig", {{"generation", "9"}, {"provider", "ssh"}}, {}},
          Message{"streamState", {{"state", "disconnected"}, {"generation", "7"}}, {}}}) {
        // Each mutating request, sent on the observer channel, gets ok=0 with error "readOnly".
        EXPECT_EQ(ask(*leaving, request).fields,
                  (decltype(request.fields){{"ok", "0"}, {"error", "readOnly"}}));
    }
    leaving->close();
    ASSERT_TRUE(waitLogged("observer: client disconnected"));
    // A new observer connects after one has left, and the state it reads comes from the client's
    // session.
    auto later = observe(false);
    const Message state = ask(*later, Message{"getState", {}, {}});
    EXPECT_EQ(getField(state, "state"), "connected");
    EXPECT_EQ(getField(state, "generation"), "7");
    EXPECT_EQ(getField(state, "provider"), "ssh");
    // No stop reached the orchestrator, and nothing asked for a shutdown.
    EXPECT_FALSE(logged("orchestrator: run stop reason=user"));
    EXPECT_FALSE(logged("orchestrator: run stop reason=clientGone"));
    EXPECT_EQ(shutdownRequests, 0);

    // The client's own stop ends the sequence all of them saw.
    client->write(encodeFrame(Message{"stop", {{"reason", "ipc"}}, {}}));
    for (Collector* c : {&fromClient, &fromFirst, &fromSecond}) {
        ASSERT_TRUE(c->waitFor([](const Message& m) { return isState(m, "stopped"); }));
    }
    const std::vector<std::string> seen = fromClient.stateChanges();
    EXPECT_EQ(seen.size(), 43u);  // connecting, 20 x (failed, connected), stopping, stopped
    EXPECT_EQ(fromFirst.stateChanges(), seen);
    EXPECT_EQ(fromSecond.stateChanges(), seen);
    // Writes are unblocked before stop, so the stalled observer's server can finish and close.
    stalled->blockServerWrites(false);
    runtime->stop();
}

TEST_F(RuntimeWithObservers, ObserversNeverWaitForTheEngineNorHoldUpTheControlChannel) {
    ASSERT_TRUE(runtime->start());
    auto client = connect();
    Collector fromClient(*client);
    std::vector<std::unique_ptr<SimChannelEndpoint::Client>> observers;
    // Fills every observer slot the server allows.
    for (size_t i = 0; i < ObserverServer::kMaxObservers; ++i) {
        observers.push_back(observe(false));
    }
    // The counters as published before the engine stops answering.
    for (int i = 0; i < 5000; ++i) {
        // Waits up to about five seconds until the published counters carry the fake engine's
        // received-bytes value.
        if (getField(ask(*observers[0], Message{"getStats", {}, {}}), "rxBytes") == "111") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The engine's counters call now blocks, as a driver exchange that never answers does.
    fakeSsh->countersGate.close();
    // Opened again however the test ends, while the engine still exists.
    struct Reopen {
        fakes::Gate* gate;
        ~Reopen() {
            if (gate != nullptr) {
                gate->open();
            }
        }
    } reopen{&fakeSsh->countersGate};

    std::vector<std::unique_ptr<Collector>> answers;
    for (auto& observer : observers) {
        answers.push_back(std::make_unique<Collector>(*observer));
        // Each observer queues three stats polls and three state polls before the engine is known
        // to be blocked.
        for (int i = 0; i < 3; ++i) {
            observer->write(encodeFrame(Message{"getStats", {}, {}}));
            observer->write(encodeFrame(Message{"getState", {}, {}}));
        }
    }
    // From here the engine is held inside its counters call.
    ASSERT_TRUE(fakeSsh->countersGate.waitEntered());

    // While the counters call is held, the client's requests are answered, and so is every
    // observer's poll, from the counters published before.
    client->write(encodeFrame(Message{"getState", {}, {}}));
    // The client's own request is answered while the engine's counters call is still held.
    ASSERT_TRUE(fromClient.waitFor(
        [](const Message& m) { return m.type == "response" && getField(m, "state") == "idle"; }));
    fromClient.mark();
    client->write(encodeFrame(Message{"stop", {{"reason", "ipc"}}, {}}));
    // The stop's answer carries only ok=1.
    ASSERT_TRUE(fromClient.waitFor([](const Message& m) {
        return m.type == "response" && m.fields.size() == 1 && getField(m, "ok") == "1";
    }));
    ASSERT_TRUE(fromClient.waitFor([](const Message& m) { return isState(m, "stopped"); }));
    // Counts stats answers with both published counters and state answers with ok=1 and a state;
    // three of each means every poll was answered.
    const auto answered = [](Collector& collector) {
        const auto got = collector.received();
        const auto stats = std::count_if(got.begin(), got.end(), [](const Message& m) {
            return getField(m, "rxBytes") == "111" && getField(m, "txBytes") == "222";
        });
        const auto states = std::count_if(got.begin(), got.end(), [](const Message& m) {
            return getField(m, "ok") == "1" && !getField(m, "state").empty();
        });
        return stats == 3 && states == 3;
    };
    for (auto& collector : answers) {
        bool all = answered(*collector);
        // Polls each collector for up to about ten seconds.
        for (int i = 0; i < 10000 && !all; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            all = answered(*collector);
        }
        EXPECT_TRUE(all);
    }
    // Destroying the collectors joins their threads, so the direct read below does not compete
    // with one for the next frame.
    answers.clear();
    // The observers see the state the orchestrator published, not one it had before.
    EXPECT_EQ(getField(ask(*observers[0], Message{"getState", {}, {}}), "state"), "stopped");
    // With the gate open by hand, the guard is cleared so it does nothing at scope exit.
    fakeSsh->countersGate.open();
    reopen.gate = nullptr;
    runtime->stop();
}

TEST_F(RuntimeWithObservers, NoObserverAnswerCarriesTheKey) {
    ASSERT_TRUE(runtime->start());
    auto client = connect();
    Collector fromClient(*client);
    auto watcher = observe(true);
    Collector fromWatcher(*watcher);
    // Each answer is searched below for these 32 raw bytes and for keyText.
    const std::vector<uint8_t> key(32, 0x5C);
    const std::string keyText = "XFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFw=";
    client->write(
        encodeFrame(Message{"applyConfig",
                            {{"generation", "3"},
                             {"provider", "wireguard"},
                             {"peerPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
                             {"endpointIp", "203.0.113.7"},
                             {"endpointPort", "51820"},
                             {"allowedIps", "10.0.0.0/8"},
                             {"clientAddress", "10.8.0.2/32"},
                             {"serviceVirtualIp", "10.8.0.1"}},
                            key}));
    // Waits for the watching observer to see the tunnel connected before asking the other
    // observer.
    ASSERT_TRUE(fromWatcher.waitFor([](const Message& m) { return isState(m, "connected"); }));
    // The status learns the endpoint from the answer, which can follow the first events.
    ASSERT_TRUE(fromClient.waitFor(
        [](const Message& m) { return m.type == "response" && getField(m, "accepted") == "1"; }));
    auto asking = observe(false);
    std::vector<Message> answers = fromWatcher.received();
    // The answers are the watcher's events plus the four direct replies, including the refusal of
    // applyConfig.
    for (const char* type : {"getState", "getStats", "getPublicKey", "applyConfig"}) {
        answers.push_back(ask(*asking, Message{type, {}, {}}));
    }
    // answers.size() - 4 is the getState reply, whose endpoint field joins the configured address
    // and port.
    EXPECT_EQ(getField(answers[answers.size() - 4], "endpoint"), "203.0.113.7:51820");
    for (const Message& m : answers) {
        // The whole frame is encoded, so the search covers type, fields and blob together.
        const std::vector<uint8_t> bytes = encodeFrame(m);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find(std::string(key.begin(), key.end())), std::string::npos) << text;
        EXPECT_EQ(text.find(keyText), std::string::npos) << text;
        EXPECT_TRUE(m.blob.empty());
    }
    runtime->stop();
}

}  // namespace
}  // namespace tarvo::tunnel
