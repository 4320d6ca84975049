/*
 * Tests IpcServer against a simulated channel endpoint by acting as the client: raw frames go in,
 * and the test reads back what the server writes. The Server fixture owns a log recorder and the
 * simulated endpoint, kept as a raw pointer once ownership passes to the server. It also owns a
 * counter bumped by the client-gone callback. Each test starts the server, connects through the
 * endpoint and checks responses, log lines and callbacks. Several tests block server writes, or
 * stall inside the handler, to force the orderings between stop, event posting and request
 * answering that would otherwise depend on timing.
 */
#include "service/control/ipc_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/logging/log_recorder.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/sim/sim_channel.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::SimChannelEndpoint;
using Client = SimChannelEndpoint::Client;

// Frames raw payload bytes, including ones no encoder would produce.
std::vector<uint8_t> frame(std::string_view payload) {
    // The buffer is sized for header plus payload, and the length prefix fills the first
    // kFrameHeaderSize bytes; "getState", for example, becomes kFrameHeaderSize + 8 bytes.
    std::vector<uint8_t> out(kFrameHeaderSize + payload.size());
    encodeFrameLength(static_cast<uint32_t>(payload.size()), out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
    return out;
}

// The payload is read only if the header was, and it is exactly as many bytes as the header
// announces; a short read or an undecodable payload gives false.
bool readMessage(Client& client, Message& out) {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    return client.read(kFrameHeaderSize, header) &&
           client.read(decodeFrameLength(header.data()), payload) && decodeMessage(payload, out);
}

// The server is declared last, so it is destroyed first, while the recorder whose logger it was
// given and the counter its callback bumps still exist.
struct Server {
    explicit Server(IpcServer::Handler handler = echo) {
        auto owned = std::make_unique<SimChannelEndpoint>();
        // The raw pointer stays valid as long as the server that now owns the endpoint is alive.
        endpoint = owned.get();
        server = std::make_unique<IpcServer>(std::move(handler), log.logger(), std::move(owned));
        server->setOnClientGone([this] { clientGone.fetch_add(1); });
    }

    // The size field reports the length of field k, which lets a test check that a large payload
    // arrived whole without the response echoing it back.
    static Message echo(const Message& request) {
        Message response;
        response.type = "response";
        response.add("ok", "1").add("type", request.type);
        response.add("size", std::to_string(getField(request, "k").size()));
        return response;
    }

    // On failure the endpoint's error code is printed with the expectation, and null is returned
    // for the test to handle.
    std::unique_ptr<Client> connect() {
        uint32_t error = 0;
        auto client = endpoint->connect(error);
        EXPECT_TRUE(client) << error;
        return client;
    }

    bool logged(const std::string& text) { return log.logged(text); }
    bool waitLogged(const std::string& text) { return log.waitLogged(text); }

    LogRecorder log;
    SimChannelEndpoint* endpoint;
    std::atomic<int> clientGone{0};
    std::unique_ptr<IpcServer> server;
};

// All three requests are written before any answer is read, so the test checks that answers keep
// request order and that the malformed middle one does not end the connection, since the third is
// still answered.
TEST(IpcServer, AnswersEachRequestInOrderAndMalformedOnesWithoutDisconnecting) {
    Server s;
    ASSERT_TRUE(s.server->start());
    auto client = s.connect();
    client->write(frame("getState"));
    // The literal is split because a hex escape takes every hex digit after it, and a, b and c are
    // hex digits; joined, the escape would swallow them.
    client->write(
        frame("\x1F"
              "abc"));  // empty type
    client->write(frame("applyConfig\x1Fk=xyz"));

    Message m;
    ASSERT_TRUE(readMessage(*client, m));
    EXPECT_EQ(m.type, "response");
    EXPECT_EQ(getField(m, "type"), "getState");
    ASSERT_TRUE(readMessage(*client, m));
    EXPECT_EQ(m.fields, (decltype(m.fields){{"ok", "0"}, {"error", "ipcMalformed"}}));
    ASSERT_TRUE(readMessage(*client, m));
    EXPECT_EQ(getField(m, "type"), "applyConfig");
    EXPECT_TRUE(s.logged("ipc: client connected"));
}

// With a null handler, the test reads exactly the header plus 8 bytes, the length of "response",
// and expects a frame carrying that type and no fields.
TEST(IpcServer, WithoutHandlerEveryRequestGetsABareResponse) {
    Server s(nullptr);
    s.server->start();
    auto client = s.connect();
    client->write(frame("stop"));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client->read(kFrameHeaderSize + 8, reply));
    EXPECT_EQ(reply, frame("response"));
}

// A length of 0 and one of 1048577, one more than 1048576, must each close the connection and log
// the length; the payload of exactly kMaxFramePayload bytes below must still be served.
TEST(IpcServer, FrameLengthsOutsideOneToOneMebibyteDisconnect) {
    for (const uint32_t length : {0u, 1048577u}) {
        Server s;
        s.server->start();
        auto client = s.connect();
        std::vector<uint8_t> header(kFrameHeaderSize);
        encodeFrameLength(length, header.data());
        client->write(header);
        EXPECT_TRUE(client->waitClosedByServer());
        EXPECT_TRUE(s.waitLogged("ipc: bad frame length=" + std::to_string(length)));
    }
    Server s;
    s.server->start();
    auto client = s.connect();
    std::string payload = "x\x1Fk=";
    payload.resize(kMaxFramePayload, 'v');
    client->write(frame(payload));
    Message m;
    ASSERT_TRUE(readMessage(*client, m));
    // The payload starts with "x", the separator, "k" and "=", which are 4 bytes, so the value of
    // k is kMaxFramePayload - 4 bytes long.
    EXPECT_EQ(getField(m, "size"), std::to_string(kMaxFramePayload - 4));
}

TEST(IpcServer, AClientVanishingMidFrameGetsNoResponseAndIsReportedGone) {
    Server s;
    s.server->start();
    auto client = s.connect();
    auto partial = frame("getState");
    // Seven bytes is less than the full frame of header plus 8 payload bytes, so the server sees
    // the client leave in the middle of a frame.
    partial.resize(7);
    client->write(partial);
    client->close();
    EXPECT_TRUE(client->waitClosedByServer());
    std::vector<uint8_t> reply;
    // A 1-byte read with a 50 ms wait must fail, showing that nothing was written for the partial
    // request.
    EXPECT_FALSE(client->read(1, reply, 50));
    // The next client can connect once the instance is replaced.
    uint32_t error = 0;
    // This connect succeeds only if the server has replaced the instance after the first client
    // left.
    auto next = s.endpoint->connect(error);
    ASSERT_TRUE(next);
    EXPECT_EQ(s.clientGone.load(), 1);
    EXPECT_TRUE(s.logged("ipc: client disconnected"));
}

TEST(IpcServer, ASecondClientIsRefusedAsBusy) {
    Server s;
    s.server->start();
    auto first = s.connect();
    uint32_t error = 0;
    // The first client still holds the only instance, so the endpoint refuses the second with the
    // busy code.
    EXPECT_EQ(s.endpoint->connect(error), nullptr);
    EXPECT_EQ(error, platform::kErrorPipeBusy);
}

TEST(IpcServer, StopDuringAPendingConnectReturnsWithoutClientGone) {
    Server s;
    s.server->start();
    // Waiting until the server listens makes the stop land while the pipe thread waits for a
    // connection.
    ASSERT_TRUE(s.endpoint->waitListening());
    auto stopped = std::async(std::launch::async, [&] { s.server->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(s.clientGone.load(), 0);
    // A single instance shows the server did not create another one after being stopped.
    EXPECT_EQ(s.endpoint->instancesCreated(), 1);
}

TEST(IpcServer, StopWhileServingEndsTheConnectionWithoutClientGone) {
    Server s;
    s.server->start();
    auto client = s.connect();
    client->write(frame("getState"));
    Message m;
    ASSERT_TRUE(readMessage(*client, m));
    s.server->stop();
    // The zero wait requires the connection to be closed already when stop returns.
    EXPECT_TRUE(client->waitClosedByServer(0));
    EXPECT_EQ(s.clientGone.load(), 0);
}

// An event posted with no client is logged as dropped; the first message the later client reads is
// its own response, so the event was not held for it.
TEST(IpcServer, EventsWithoutAClientAreDroppedAndNotKept) {
    Server s;
    s.server->start();
    Message event;
    event.type = "stateChanged";
    s.server->postEvent(event);
    EXPECT_TRUE(s.waitLogged("ipc: drop event stateChanged (no client)"));
    auto client = s.connect();
    client->write(frame("getState"));
    Message m;
    ASSERT_TRUE(readMessage(*client, m));
    EXPECT_EQ(m.type, "response");  // the response comes first: nothing was kept
}

TEST(IpcServer, ASlowClientKeepsTheNewestSixtyFourEvents) {
    Server s;
    s.server->start();
    auto client = s.connect();
    // Waiting for this line makes sure the server has a client, since an event posted earlier
    // would be dropped for lack of one.
    ASSERT_TRUE(s.waitLogged("ipc: client connected"));  // the server now writes to it
    s.endpoint->blockServerWrites(true);
    Message event;
    event.type = "stateChanged";
    event.add("generation", "0");
    s.server->postEvent(event);  // taken by the event thread, which then waits on the client
    // Generation 0 must have left the queue before the queue is filled, or it would count against
    // the 64 slots.
    ASSERT_TRUE(s.endpoint->waitWriterBlocked());
    for (int i = 1; i <= 70; ++i) {
        event.fields[0].second = std::to_string(i);
        s.server->postEvent(event);
    }
    // The 70 posts go into a queue capped at 64, so the oldest 6 (generations 1 to 6) are dropped
    // and 7 to 70 remain.
    EXPECT_EQ(s.server->droppedEvents(), 6u);
    s.endpoint->blockServerWrites(false);
    std::vector<std::string> generations;
    Message m;
    // The client receives the blocked generation 0 first and then the 64 queued ones, 65 messages
    // in all.
    for (int i = 0; i < 65 && readMessage(*client, m); ++i) {
        generations.push_back(getField(m, "generation"));
    }
    ASSERT_EQ(generations.size(), 65u);
    EXPECT_EQ(generations[0], "0");
    EXPECT_EQ(generations[1], "7");
    EXPECT_EQ(generations[64], "70");
    s.server->stop();
    // The drop summary is checked after stop, when every queued event has been written.
    EXPECT_TRUE(s.logged("ipc: dropped 6 events (client too slow)"));
}

Message stateEvent(const std::string& state) {
    Message event;
    event.type = "stateChanged";
    event.add("state", state);
    return event;
}

// Like the service's own "stop": the request ends the tunnel, whose events are queued, and
// the server is stopped from another thread while the request is still being answered.
TEST(IpcServer, AStopDuringARequestStillDeliversItsAnswerAndTheQueuedEvents) {
    // The handler needs the Server it belongs to, which does not exist when the lambda is built;
    // self is set before start, so it is never read as null.
    Server* self = nullptr;
    std::future<void> stopped;
    Server s([&](const Message&) {
        self->server->postEvent(stateEvent("stopping"));
        self->server->postEvent(stateEvent("stopped"));
        // The stop is started from inside the handler, and the handler waits until the stop has
        // reached the instance, so the answer is produced after stopping has begun.
        stopped = std::async(std::launch::async, [&] { self->server->stop(); });
        EXPECT_TRUE(self->endpoint->waitInterrupted());  // the stop has reached the instance
        Message response;
        response.add("ok", "1");
        return response;
    });
    self = &s;
    ASSERT_TRUE(s.server->start());
    auto client = s.connect();
    client->write(frame("stop"));
    std::vector<std::string> received;
    Message m;
    // Exactly three messages are expected: the answer and the two events.
    while (received.size() < 3 && readMessage(*client, m)) {
        received.push_back(m.type == "response" ? "response ok=" + getField(m, "ok")
                                                : getField(m, "state"));
    }
    // The two writers race, so the answer may come before, between or after the events.
    const auto response = std::find(received.begin(), received.end(), "response ok=1");
    EXPECT_NE(response, received.end());
    if (response != received.end()) {
        received.erase(response);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"stopping", "stopped"}));
    // A valid future shows that the handler ran and started the stop.
    ASSERT_TRUE(stopped.valid());
    stopped.get();
    EXPECT_TRUE(client->waitClosedByServer(0));
    EXPECT_EQ(s.clientGone.load(), 0);
}

// The grace stop gives is bounded: a client that does not read cannot hold it, whether the
// server waits to write to it or for it to read what was written.
TEST(IpcServer, StopIsNotHeldUpByAClientThatDoesNotRead) {
    // The client stalls the server in two ways: with writes blocked while an event is pending, or
    // by never reading an answer it requested.
    for (const bool writesBlocked : {true, false}) {
        SCOPED_TRACE(writesBlocked);
        std::promise<void> handled;
        Server s([&](const Message& request) {
            // Resolving the promise tells the test the request is in the handler before stop is
            // called; one request is sent, so it resolves once.
            handled.set_value();
            return Server::echo(request);
        });
        s.server->start();
        auto client = s.connect();
        ASSERT_TRUE(s.waitLogged("ipc: client connected"));
        if (writesBlocked) {
            s.endpoint->blockServerWrites(true);
            s.server->postEvent(stateEvent("connecting"));
            ASSERT_TRUE(s.endpoint->waitWriterBlocked());
        } else {
            client->write(frame("getState"));  // its answer is never read
            handled.get_future().wait();
        }
        auto stopped = std::async(std::launch::async, [&] { s.server->stop(); });
        // The stop must return within 10 s while the client still does nothing.
        const bool returned =
            stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        client->close();  // lets a stop that ignored its bound end, so the test can fail
        stopped.get();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(client->waitClosedByServer(0));
        if (writesBlocked) {
            EXPECT_TRUE(s.logged("ipc: event write failed name=stateChanged err=995"));
        }
    }
}

// A client the server drops for a protocol fault is not waited for, whether it left an answer
// unread or an event write waits for it to read: the next client can connect, and stop
// returns.
TEST(IpcServer, AClientDroppedByTheServerIsNotWaitedFor) {
    // In both cases the client then sends a bad frame. The server must drop it, listen again,
    // report it gone once, and stop without waiting for it.
    for (const bool eventWriteWaiting : {false, true}) {
        SCOPED_TRACE(eventWriteWaiting);
        Server s;
        s.server->start();
        auto client = s.connect();
        ASSERT_TRUE(s.waitLogged("ipc: client connected"));
        if (eventWriteWaiting) {
            s.endpoint->blockServerWrites(true);
            s.server->postEvent(stateEvent("connecting"));
            ASSERT_TRUE(s.endpoint->waitWriterBlocked());
        } else {
            client->write(frame("getState"));  // its answer is never read
        }
        // The header is all zero bytes; the log line checked next confirms it is read as length 0.
        client->write(std::vector<uint8_t>(kFrameHeaderSize, 0));
        ASSERT_TRUE(s.waitLogged("ipc: bad frame length=0"));
        EXPECT_TRUE(s.endpoint->waitListening());
        auto stopped = std::async(std::launch::async, [&] { s.server->stop(); });
        const bool returned =
            stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        client->close();  // lets a server that waits for the client go on, so the test can fail
        stopped.get();
        EXPECT_TRUE(returned);
        EXPECT_EQ(s.clientGone.load(), 1);
        if (eventWriteWaiting) {
            EXPECT_TRUE(s.logged("ipc: event write failed name=stateChanged err=995"));
        }
    }
}

// The starter fails on its first or its second call; in both cases start must return false without
// throwing, log the error's message and leave no thread body running.
TEST(IpcServer, AThreadThatCannotBeCreatedFailsTheStartWithALine) {
    const std::error_code noThreads =
        std::make_error_code(std::errc::resource_unavailable_try_again);
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        Server s;
        int calls = 0;
        std::atomic<int> running{0};
        s.server->setThreadStarter([&](std::function<void()> body) {
            if (++calls == failing) {
                throw std::system_error(noThreads);
            }
            // The wrapper counts bodies that are running, so a thread that was started before the
            // second call failed shows up if it never ends.
            return std::thread([&running, body = std::move(body)] {
                running.fetch_add(1);
                body();
                running.fetch_sub(1);
            });
        });
        bool started = true;
        EXPECT_NO_THROW(started = s.server->start());
        EXPECT_FALSE(started);
        EXPECT_TRUE(s.logged("ipc: cannot create thread: " +
                             std::system_error(noThreads).code().message()));
        EXPECT_EQ(running.load(), 0);  // nothing was left running
    }
}

TEST(IpcServer, EndpointFailures) {
    {
        // An endpoint whose security setup fails must log the error and create no instance.
        Server s;
        s.endpoint->failSecurity(1336);
        s.server->start();
        EXPECT_TRUE(s.waitLogged("ipc: bad SDDL err=1336"));
        s.server->stop();
        EXPECT_EQ(s.endpoint->instancesCreated(), 0);
    }
    {
        // A creation failure is logged and retried, so clearing it lets a client connect without a
        // restart.
        Server s;
        s.endpoint->failCreate(5);
        s.server->start();
        EXPECT_TRUE(s.waitLogged("ipc: CreateNamedPipe failed err=5"));
        s.endpoint->failCreate(0);
        EXPECT_TRUE(s.endpoint->waitListening());  // retried after the pause
        auto client = s.connect();
        EXPECT_TRUE(client);
    }
}

// The console banner hangs on this: it must come once a client can connect, not before, and
// once per start.
TEST(IpcServer, SaysItListensOnceAClientCanConnect) {
    // The callback checks with a zero wait whether a client could connect at the moment it runs.
    Server s;
    std::mutex m;
    std::vector<bool> couldConnect;  // at each call, whether an instance was there
    s.server->setOnListening([&] {
        const bool listening = s.endpoint->waitListening(0);
        std::lock_guard lock(m);
        couldConnect.push_back(listening);
    });
    const auto calls = [&] {
        std::lock_guard lock(m);
        return couldConnect;
    };
    s.endpoint->failCreate(5);
    ASSERT_TRUE(s.server->start());
    ASSERT_TRUE(s.waitLogged("ipc: CreateNamedPipe failed err=5"));
    // While creation keeps failing, no announcement may come, even after 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(calls().empty());
    s.endpoint->failCreate(0);
    // This polls for up to about 5 s until the first announcement arrives.
    for (int i = 0; i < 5000 && calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(calls(), std::vector<bool>{true});
    // A client served and gone means a new instance, not a second announcement.
    s.connect()->close();
    ASSERT_TRUE(s.endpoint->waitListening());
    EXPECT_TRUE(s.connect());
    EXPECT_EQ(calls(), std::vector<bool>{true});
}

}  // namespace
}  // namespace tarvo::tunnel
