/*
 * Simulates a server channel endpoint and its clients in memory for tests.
 * SimChannelEndpoint::State holds one mutex and one condition variable shared by every instance
 * and client. Each createInstance makes a fresh Pipe and publishes it as the listening pipe, and a
 * client's connect claims it. Bytes travel through the Pipe's two deques, and every blocking call
 * waits on the single condition variable with a predicate, so each state change must notify_all.
 * Test hooks inject errors, hold server writes back, and let a test wait until a writer is parked
 * or a read was interrupted.
 */
#include "tarvo/platform/sim/sim_channel.h"

#include <chrono>

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform::sim {

namespace {

// Returned by writeAll once the client has closed. It is defined here rather than taken from
// error_codes.h.
constexpr uint32_t kErrorNoData = 232;

// Holds one connection's state, shared through shared_ptr by a server instance and its client, so
// either side can outlive the other. Both byte queues and all flags are guarded by the endpoint's
// mutex.
struct Pipe {
    std::deque<uint8_t> toServer;
    std::deque<uint8_t> toClient;
    bool connected = false;
    bool clientClosed = false;
    bool serverClosed = false;
    bool readsStopped = false;
    bool cancelled = false;
    bool writesBlocked = false;  // this client does not read
    // Counts the writers currently parked in writeAll on this pipe; waitServerWriteBlocked reads
    // it.
    int blockedWriters = 0;
    // Set by hangUp. The destructor then keeps toClient, so a client can still read what was
    // written before the hang-up.
    bool hungUp = false;
};

std::chrono::milliseconds ms(uint32_t v) {
    return std::chrono::milliseconds(v);
}

}  // namespace

// Shared by the endpoint, every SimInstance and every Client, so instances and clients stay usable
// after the endpoint object is destroyed.
struct SimChannelEndpoint::State {
    std::mutex mutex;
    std::condition_variable cv;
    // Holds the most recently created pipe. A client connects only while it is present and not yet
    // connected.
    std::shared_ptr<Pipe> listening;
    bool writesBlocked = false;
    int blockedWriters = 0;
    // Counts stopReading and cancel calls over the endpoint's life and is never reset;
    // waitInterrupted succeeds once it is above zero.
    int interruptions = 0;
    uint32_t securityError = 0;
    uint32_t createError = 0;
    // Counts every createInstance call, including failed ones.
    int created = 0;
};

namespace {

class SimInstance final : public ChannelInstance {
  public:
    SimInstance(std::shared_ptr<SimChannelEndpoint::State> state, std::shared_ptr<Pipe> pipe)
        : state_(std::move(state)), pipe_(std::move(pipe)) {}

    ~SimInstance() override {
        std::lock_guard lock(state_->mutex);
        // As a named pipe's disconnect does, closing drops what the client has not read.
        if (!pipe_->hungUp) {
            pipe_->toClient.clear();
        }
        pipe_->serverClosed = true;
        // A newer createInstance may already have replaced listening, so it is cleared only while
        // it still points at this instance's pipe.
        if (state_->listening == pipe_) {
            state_->listening.reset();
        }
        state_->cv.notify_all();
    }

    bool connect(uint32_t& error) override {
        std::unique_lock lock(state_->mutex);
        // Waits until a client's SimChannelEndpoint::connect marks the pipe connected; stopReading
        // or cancel ends the wait with kErrorOperationAborted.
        state_->cv.wait(lock, [&] { return pipe_->connected || interrupted(); });
        error = interrupted() ? kErrorOperationAborted : 0;
        return error == 0;
    }

    // Copies one byte at a time and waits whenever the queue runs dry. A client close with an
    // empty queue, or any interruption, returns false even after some bytes were copied. Example:
    // size 4, 2 bytes queued, then a client close: 2 bytes are copied and the call returns false.
    bool readExact(uint8_t* data, size_t size) override {
        std::unique_lock lock(state_->mutex);
        while (size > 0) {
            state_->cv.wait(lock, [&] {
                return !pipe_->toServer.empty() || pipe_->clientClosed || interrupted();
            });
            // An interruption wins even while bytes are still queued.
            if (interrupted() || pipe_->toServer.empty()) {
                return false;
            }
            *data++ = pipe_->toServer.front();
            pipe_->toServer.pop_front();
            --size;
        }
        return true;
    }

    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        std::unique_lock lock(state_->mutex);
        // The counters are raised and notified before waiting, so waitWriterBlocked and
        // waitServerWriteBlocked can see the parked writer.
        ++state_->blockedWriters;
        ++pipe_->blockedWriters;
        state_->cv.notify_all();
        // Waits while either the endpoint-wide block or this pipe's block is set. Only cancel or a
        // client close ends the wait early; stopReading does not.
        state_->cv.wait(lock, [&] {
            return !(state_->writesBlocked || pipe_->writesBlocked) || pipe_->cancelled ||
                   pipe_->clientClosed;
        });
        --state_->blockedWriters;
        --pipe_->blockedWriters;
        // Cancel is checked first, so a pipe that is both cancelled and closed reports
        // kErrorOperationAborted.
        if (pipe_->cancelled) {
            error = kErrorOperationAborted;
            return false;
        }
        if (pipe_->clientClosed) {
            error = kErrorNoData;
            return false;
        }
        // The whole buffer is appended at once; there are no partial writes.
        pipe_->toClient.insert(pipe_->toClient.end(), data, data + size);
        state_->cv.notify_all();
        error = 0;
        return true;
    }

    // Waits until the client has read everything (Client::read notifies for this) or has closed. A
    // client close counts as success; only cancel returns false.
    bool flush() override {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] {
            return pipe_->toClient.empty() || pipe_->clientClosed || pipe_->cancelled;
        });
        return !pipe_->cancelled;
    }

    void stopReading() override {
        std::lock_guard lock(state_->mutex);
        pipe_->readsStopped = true;
        ++state_->interruptions;
        state_->cv.notify_all();
    }

    void cancel() override {
        std::lock_guard lock(state_->mutex);
        pipe_->cancelled = true;
        ++state_->interruptions;
        state_->cv.notify_all();
    }

    // Closes the server side but leaves toClient alone. Client reads can still drain the queued
    // bytes and then see serverClosed, and hungUp stops the destructor from clearing them.
    void hangUp() override {
        std::lock_guard lock(state_->mutex);
        pipe_->hungUp = true;
        pipe_->serverClosed = true;
        state_->cv.notify_all();
    }

  private:
    bool interrupted() const { return pipe_->readsStopped || pipe_->cancelled; }

    std::shared_ptr<SimChannelEndpoint::State> state_;
    std::shared_ptr<Pipe> pipe_;
};

}  // namespace

SimChannelEndpoint::SimChannelEndpoint() : state_(std::make_shared<State>()) {}
SimChannelEndpoint::~SimChannelEndpoint() = default;

bool SimChannelEndpoint::prepareSecurity(uint32_t& error) {
    std::lock_guard lock(state_->mutex);
    error = state_->securityError;
    return error == 0;
}

// Counts and notifies before checking the injected error, so failed attempts are counted too. On
// success the new pipe replaces any earlier listening pipe.
std::unique_ptr<ChannelInstance> SimChannelEndpoint::createInstance(uint32_t& error) {
    std::lock_guard lock(state_->mutex);
    ++state_->created;
    state_->cv.notify_all();
    if (state_->createError != 0) {
        error = state_->createError;
        return nullptr;
    }
    auto pipe = std::make_shared<Pipe>();
    state_->listening = pipe;
    error = 0;
    return std::make_unique<SimInstance>(state_, pipe);
}

void SimChannelEndpoint::failSecurity(uint32_t error) {
    std::lock_guard lock(state_->mutex);
    state_->securityError = error;
}

void SimChannelEndpoint::failCreate(uint32_t error) {
    std::lock_guard lock(state_->mutex);
    state_->createError = error;
}

// Refuses at once with kErrorPipeBusy when the listening pipe already has a client. Otherwise it
// waits up to timeoutMs for an unconnected listening pipe and reports kErrorFileNotFound if none
// appears in time.
std::unique_ptr<SimChannelEndpoint::Client> SimChannelEndpoint::connect(uint32_t& error,
                                                                        uint32_t timeoutMs) {
    std::unique_lock lock(state_->mutex);
    if (state_->listening && state_->listening->connected) {
        error = kErrorPipeBusy;
        return nullptr;
    }
    if (!state_->cv.wait_for(lock, ms(timeoutMs),
                             [&] { return state_->listening && !state_->listening->connected; })) {
        error = kErrorFileNotFound;
        return nullptr;
    }
    // Claiming the pipe wakes the server's connect, which is waiting on the same flag.
    state_->listening->connected = true;
    state_->cv.notify_all();
    error = 0;
    // The client holds the pipe as shared_ptr<void> and casts it back to Pipe in each method.
    return std::make_unique<Client>(state_, state_->listening);
}

void SimChannelEndpoint::blockServerWrites(bool blocked) {
    std::lock_guard lock(state_->mutex);
    state_->writesBlocked = blocked;
    state_->cv.notify_all();
}

bool SimChannelEndpoint::waitListening(uint32_t timeoutMs) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, ms(timeoutMs),
                               [&] { return state_->listening && !state_->listening->connected; });
}

bool SimChannelEndpoint::waitWriterBlocked(uint32_t timeoutMs) {
    std::unique_lock lock(state_->mutex);
    // Succeeds only for the endpoint-wide block; a writer held by a client's own block does not
    // count here.
    return state_->cv.wait_for(lock, ms(timeoutMs),
                               [&] { return state_->writesBlocked && state_->blockedWriters > 0; });
}

bool SimChannelEndpoint::waitInterrupted(uint32_t timeoutMs) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, ms(timeoutMs), [&] { return state_->interruptions > 0; });
}

int SimChannelEndpoint::instancesCreated() {
    std::lock_guard lock(state_->mutex);
    return state_->created;
}

SimChannelEndpoint::Client::Client(std::shared_ptr<State> state, std::shared_ptr<void> pipe)
    : state_(std::move(state)), pipe_(std::move(pipe)) {}

// Closing on destruction lets a server blocked in readExact or writeAll see the client go.
SimChannelEndpoint::Client::~Client() {
    close();
}

void SimChannelEndpoint::Client::write(const std::vector<uint8_t>& bytes) {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::lock_guard lock(state_->mutex);
    pipe->toServer.insert(pipe->toServer.end(), bytes.begin(), bytes.end());
    state_->cv.notify_all();
}

// Consumes nothing unless at least n bytes are queued. Example: n is 4, 3 bytes are queued and the
// server has closed, so the call returns false and the 3 bytes remain queued.
bool SimChannelEndpoint::Client::read(size_t n, std::vector<uint8_t>& out, uint32_t timeoutMs) {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, ms(timeoutMs),
                             [&] { return pipe->toClient.size() >= n || pipe->serverClosed; }) ||
        pipe->toClient.size() < n) {
        return false;
    }
    out.assign(pipe->toClient.begin(), pipe->toClient.begin() + static_cast<ptrdiff_t>(n));
    pipe->toClient.erase(pipe->toClient.begin(),
                         pipe->toClient.begin() + static_cast<ptrdiff_t>(n));
    state_->cv.notify_all();  // a flush may wait for this
    return true;
}

bool SimChannelEndpoint::Client::waitClosedByServer(uint32_t timeoutMs) {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, ms(timeoutMs), [&] { return pipe->serverClosed; });
}

void SimChannelEndpoint::Client::blockServerWrites(bool blocked) {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::lock_guard lock(state_->mutex);
    pipe->writesBlocked = blocked;
    state_->cv.notify_all();
}

bool SimChannelEndpoint::Client::waitServerWriteBlocked(uint32_t timeoutMs) {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, ms(timeoutMs),
                               [&] { return pipe->writesBlocked && pipe->blockedWriters > 0; });
}

// Only sets the flag. Bytes already sent stay queued, and the server's readExact drains them
// before it sees the close.
void SimChannelEndpoint::Client::close() {
    auto* pipe = static_cast<Pipe*>(pipe_.get());
    std::lock_guard lock(state_->mutex);
    pipe->clientClosed = true;
    state_->cv.notify_all();
}

}  // namespace tarvo::platform::sim
