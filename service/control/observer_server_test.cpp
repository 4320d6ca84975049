/*
 * Tests ObserverServer against a simulated channel endpoint: the Observers fixture owns the server
 * and keeps a raw pointer to the endpoint it handed over, so that tests can connect clients, send
 * framed requests and read framed replies or events. The tests cover how requests are answered
 * before and after "watch", the order events reach each watcher in, how a stalled watcher is
 * isolated and told what it missed, the limit of kMaxObservers, malformed input, key masking, stop
 * and thread creation failures. Every wait is bounded, so a broken server fails a test rather than
 * hanging it.
 */
#include "service/control/observer_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "service/logging/log_recorder.h"
#include "tarvo/platform/sim/sim_channel.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::SimChannelEndpoint;
using Client = SimChannelEndpoint::Client;
using Fields = std::vector<std::pair<std::string, std::string>>;

bool readMessage(Client& client, Message& out, uint32_t timeoutMs = 5000) {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    // Reads a frame header, then exactly the payload length it gives, each read with its own
    // timeout; false when either read fails or the payload does not decode.
    return client.read(kFrameHeaderSize, header, timeoutMs) &&
           client.read(decodeFrameLength(header.data()), payload, timeoutMs) &&
           decodeMessage(payload, out);
}

Message event(int n) {
    return Message{"stateChanged", {{"state", "s" + std::to_string(n)}, {"generation", "1"}}, {}};
}

struct Observers {
    Observers() {
        auto owned = std::make_unique<SimChannelEndpoint>();
        endpoint = owned.get();
        server = std::make_unique<ObserverServer>(
            [](const Message& request) {
                // Echoing the request's type lets a test tell which request a reply belongs to.
                return Message{"response", {{"ok", "1"}, {"type", request.type}}, {}};
            },
            log.logger(), std::move(owned));
    }

    // Busy only while the server has yet to make its next instance, as a pipe client sees.
    std::unique_ptr<Client> connect() {
        uint32_t error = 0;
        auto client = endpoint->connect(error);
        // A busy endpoint is retried every millisecond up to 5000 times, about five seconds; any
        // other error ends the retries at once.
        for (int i = 0; i < 5000 && !client && error == platform::kErrorPipeBusy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            client = endpoint->connect(error);
        }
        EXPECT_TRUE(client) << error;
        return client;
    }

    Message ask(Client& client, const std::string& type) {
        client.write(encodeFrame(Message{type, {}, {}}));
        Message m;
        EXPECT_TRUE(readMessage(client, m)) << type;
        return m;
    }

    std::unique_ptr<Client> watcher() {
        auto client = connect();
        // The "watch" answer carries only ok=1 and no type field, so it did not come from the
        // fixture's handler.
        EXPECT_EQ(ask(*client, "watch").fields, (Fields{{"ok", "1"}}));
        return client;
    }

    // Connected observers as the server counts them, once it has caught up.
    bool waitObservers(size_t n) {
        // Polls every millisecond for up to about five seconds, because the server counts sessions
        // on its own threads.
        for (int i = 0; i < 5000; ++i) {
            if (server->observers() == n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    LogRecorder log;
    SimChannelEndpoint* endpoint = nullptr;
    std::unique_ptr<ObserverServer> server;
};

TEST(ObserverServer, AnswersRequestsAndSendsEventsOnlyAfterWatch) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    auto client = o.connect();
    EXPECT_EQ(o.ask(*client, "getState").fields, (Fields{{"ok", "1"}, {"type", "getState"}}));
    // A session ignores posted events until it has answered "watch", so this event must never
    // reach the client.
    o.server->postEvent(event(0));  // before watch: not for this observer
    EXPECT_EQ(o.ask(*client, "watch").fields, (Fields{{"ok", "1"}}));
    for (int i = 1; i <= 3; ++i) {
        o.server->postEvent(event(i));
    }
    Message m;
    for (int i = 1; i <= 3; ++i) {
        // Events 1 to 3 come in posting order, and event 0 never shows up before them.
        ASSERT_TRUE(readMessage(*client, m));
        EXPECT_EQ(m.fields, event(i).fields);
    }
    // Requests are still answered while watching.
    client->write(encodeFrame(Message{"getStats", {}, {}}));
    ASSERT_TRUE(readMessage(*client, m));
    EXPECT_EQ(getField(m, "type"), "getStats");
}

TEST(ObserverServer, EveryWatcherGetsEveryEventInOrder) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < 3; ++i) {
        watchers.push_back(o.watcher());
    }
    // Posted from another thread, as the orchestrator's worker does.
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            o.server->postEvent(event(i));
        }
    });
    // The poster is joined before anything is read, so all 50 events wait in each session's queue;
    // 50 is below the queue limit of 64, so none may be dropped.
    poster.join();
    for (auto& w : watchers) {
        Message m;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(readMessage(*w, m));
            ASSERT_EQ(m.fields, event(i).fields);
        }
    }
}

TEST(ObserverServer, AStalledObserverHoldsUpNobodyAndLearnsWhatItMissed) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    auto stalled = o.watcher();
    auto other = o.watcher();
    // The other one reads on, and is given its events no faster than it reads them.
    std::atomic<int> otherRead{0};
    auto otherGot = std::async(std::launch::async, [&] {
        Message m;
        // Stops after event 100 or at the first event out of order, so the returned count shows
        // how many arrived in sequence.
        while (otherRead.load() <= 100 && readMessage(*other, m) &&
               m.fields == event(otherRead.load()).fields) {
            otherRead.fetch_add(1);
        }
        return otherRead.load();
    });
    // The simulated client stops taking the server's writes; the wait below shows the writer is
    // stuck inside event 0's write and no longer drains the queue.
    stalled->blockServerWrites(true);
    o.server->postEvent(event(0));
    ASSERT_TRUE(stalled->waitServerWriteBlocked());
    // Event 0 is stuck in the stalled one's write; 1..100 overflow its queue of 64.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i) {
        o.server->postEvent(event(i));
        // At every 20th event the poster waits until the other watcher has read past it, so the
        // other is never more than 20 behind and its queue of 64 cannot overflow.
        while (i % 20 == 0 && otherRead.load() <= i &&
               std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
            std::this_thread::yield();
        }
    }
    // Finishing well within five seconds shows postEvent never blocked on the stalled session.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The other watcher reads events 0 to 100 in order, 101 events, none dropped.
    EXPECT_EQ(otherGot.get(), 101);
    // Another observer's requests are answered while the stalled one's writer waits.
    Message m;
    auto asking = o.connect();
    // A fresh client's request is answered while the stalled session's writer is still blocked.
    EXPECT_EQ(getField(o.ask(*asking, "getState"), "ok"), "1");

    stalled->blockServerWrites(false);
    ASSERT_TRUE(readMessage(*stalled, m));
    EXPECT_EQ(m.fields, event(0).fields);
    ASSERT_TRUE(readMessage(*stalled, m));
    EXPECT_EQ(m.type, "eventsDropped");
    // Event 0 was already taken, so events 1 to 100 met a queue of 64: the 36 oldest, 1 to 36,
    // were dropped, and the gap report comes just before event 37.
    EXPECT_EQ(m.fields, (Fields{{"count", "36"}}));
    for (int i = 37; i <= 100; ++i) {
        ASSERT_TRUE(readMessage(*stalled, m));
        ASSERT_EQ(m.fields, event(i).fields);
    }
    stalled->close();
    // The total is logged only when the session ends, which closing the client brings about.
    EXPECT_TRUE(o.log.waitLogged("observer: dropped 36 events (observer too slow)"));
}

TEST(ObserverServer, TheObserverBeyondTheLimitIsRefusedAtOnceAndALeaverFreesItsPlace) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < ObserverServer::kMaxObservers; ++i) {
        clients.push_back(o.connect());
    }
    // Waiting until all eight are counted makes sure the next client is the one beyond the limit.
    ASSERT_TRUE(o.waitObservers(ObserverServer::kMaxObservers));
    auto ninth = o.connect();
    Message m;
    ASSERT_TRUE(readMessage(*ninth, m, 2000));
    // The refusal is sent before any request is read, so the ninth client only has to read.
    EXPECT_EQ(m.fields, (Fields{{"ok", "0"}, {"error", "tooManyObservers"}}));
    EXPECT_TRUE(ninth->waitClosedByServer(2000));
    EXPECT_TRUE(o.log.waitLogged("observer: refused a client, 8 observers connected"));
    // The eight are still served.
    for (auto& c : clients) {
        EXPECT_EQ(getField(o.ask(*c, "getStats"), "ok"), "1");
    }
    clients.back()->close();
    // The session of a client that left must be forgotten before the server has room for another.
    ASSERT_TRUE(o.waitObservers(ObserverServer::kMaxObservers - 1));
    auto replacement = o.connect();
    EXPECT_EQ(getField(o.ask(*replacement, "getState"), "ok"), "1");
}

TEST(ObserverServer, GarbageGetsAnErrorOrTheDoorAndTouchesNoOtherObserver) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    auto watcher = o.watcher();
    auto noisy = o.connect();
    noisy->write(encodeFrame(Message{"x", {}, {}}));
    // A frame of valid length whose payload does not decode earns an ipcMalformed answer and the
    // connection stays open.
    noisy->write({0x02, 0x00, 0x00, 0x00, 0x1F, 0x1F});  // a malformed payload
    Message m;
    ASSERT_TRUE(readMessage(*noisy, m));
    EXPECT_EQ(getField(m, "type"), "x");
    ASSERT_TRUE(readMessage(*noisy, m));
    EXPECT_EQ(m.fields, (Fields{{"ok", "0"}, {"error", "ipcMalformed"}}));
    // A length beyond kMaxFramePayload cannot be skipped, so the reader gives up and the server
    // drops the client.
    noisy->write({0x1F, 0x1F, 0x1F, 0x1F});  // a length far past the limit
    EXPECT_TRUE(noisy->waitClosedByServer());
    EXPECT_TRUE(o.log.waitLogged("observer: bad frame length=522133279"));
    // The noisy client's failures must not affect the watcher, which still gets the next event.
    o.server->postEvent(event(1));
    ASSERT_TRUE(readMessage(*watcher, m));
    EXPECT_EQ(m.fields, event(1).fields);
}

TEST(ObserverServer, KeyMaterialNeverLeavesInAField) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    auto watcher = o.watcher();
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
    o.server->postEvent(Message{"stateChanged",
                                {{"state", "failed"},
                                 {"generation", "3"},
                                 {"error", "auth failed key=" + key + " token " + token}},
                                {}});
    Message m;
    ASSERT_TRUE(readMessage(*watcher, m));
    // Field values are masked on the way out: the Base64 key becomes <key> and the web token
    // becomes <jwt>, with the text around them kept.
    EXPECT_EQ(getField(m, "error"), "auth failed key=<key> token <jwt>");
}

TEST(ObserverServer, StopLetsWatchersHaveWhatWasQueuedButWaitsForNoStalledOne) {
    Observers o;
    ASSERT_TRUE(o.server->start());
    auto reading = o.watcher();
    auto stalled = o.watcher();
    stalled->blockServerWrites(true);
    // The stalled watcher's writer is stuck on event 1, and event 2 waits in its queue.
    o.server->postEvent(event(1));
    o.server->postEvent(event(2));
    ASSERT_TRUE(stalled->waitServerWriteBlocked());
    // The reading one reads on while the server stops, as a watching tarvoctl does.
    auto received = std::async(std::launch::async, [&] {
        std::vector<Fields> got;
        Message m;
        while (readMessage(*reading, m)) {
            got.push_back(m.fields);
        }
        return got;
    });
    const auto begin = std::chrono::steady_clock::now();
    // Stop lets the reading watcher's writer send what is queued; the stalled one is cut off after
    // kStopGrace, hence the bound below with three seconds of slack.
    o.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              ObserverServer::kStopGrace + std::chrono::seconds(3));
    // Exactly the two events are received, then the read fails once the server lets the client go.
    EXPECT_EQ(received.get(), (std::vector<Fields>{event(1).fields, event(2).fields}));
    EXPECT_TRUE(stalled->waitClosedByServer());
    EXPECT_EQ(o.server->observers(), 0u);
    o.server->stop();  // idempotent
}

TEST(ObserverServer, AThreadThatCannotBeCreatedFailsOnlyItsOwnPart) {
    Observers o;
    int calls = 0;
    o.server->setThreadStarter([&calls](std::function<void()> body) {
        // Call 1 creates the accepting thread; call 2 is the first session's writer, which a
        // session creates before its reader, so that session is let go without running any thread.
        if (++calls == 2) {  // the first observer's writer
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    });
    ASSERT_TRUE(o.server->start());
    auto first = o.connect();
    EXPECT_TRUE(first->waitClosedByServer());
    EXPECT_TRUE(
        o.log.waitLogged("observer: cannot create thread: Resource temporarily unavailable"));
    // The failure was confined to one session: the next client gets calls 3 and 4 and is served.
    auto second = o.connect();
    EXPECT_EQ(getField(o.ask(*second, "getState"), "ok"), "1");

    Observers none;
    // Every creation fails, so even the accepting thread cannot start and start reports false.
    none.server->setThreadStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_FALSE(none.server->start());
}

}  // namespace
}  // namespace tarvo::tunnel
