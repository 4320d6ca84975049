/*
 * Runs a listening endpoint that admits several watching clients at once. An accept thread creates
 * one instance at a time, waits for a client on it, and hands each connected instance to an
 * ObserverSession, up to kMaxObservers. Sessions live in a list under sessionsMutex_ and run
 * threads created through startThread_; postEvent passes each event to every listed session.
 * Finished sessions are joined and removed when a new client is admitted. stop interrupts the
 * pending connect through current_, joins the accept thread, then takes over all sessions, gives
 * them kStopGrace to finish and cancels and joins them.
 */
#include "service/control/observer_server.h"

#include <exception>
#include <string>

namespace tarvo::tunnel {

ObserverServer::ObserverServer(Handler handler, Logger logger,
                               std::unique_ptr<platform::ChannelEndpoint> endpoint)
    : handler_(std::move(handler)),
      logger_(std::move(logger)),
      endpoint_(std::move(endpoint)),
      startThread_([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

ObserverServer::~ObserverServer() {
    stop();
}

void ObserverServer::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool ObserverServer::start() {
    // Clearing the flag lets the server start again after a stop. On failure it is set back, so a
    // later stop or the destructor returns at once.
    stopping_.store(false);
    try {
        acceptThread_ = startThread_([this] { acceptLoop(); });
    } catch (const std::exception& e) {
        log(std::string("observer: cannot create thread: ") + e.what());
        stopping_.store(true);
        return false;
    }
    return true;
}

void ObserverServer::stop() {
    // The exchange lets only the first call go on; a call after a failed start returns here too.
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // current_ is set only while the accept thread waits for a client, so this reaches the
        // instance it may be blocked on.
        std::lock_guard lock(currentMutex_);
        if (current_ != nullptr) {
            current_->stopReading();
        }
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    // The list is taken out under the lock, so postEvent and observers see no sessions from here
    // on, and the waits below run without the lock held.
    std::vector<std::unique_ptr<ObserverSession>> sessions;
    {
        std::lock_guard lock(sessionsMutex_);
        sessions.swap(sessions_);
    }
    for (auto& session : sessions) {
        session->stopReading();
    }
    // Watchers get what was queued before the stop, unless they do not read it in time.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (auto& session : sessions) {
        while (!session->finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (auto& session : sessions) {
        session->cancel();
        session->join();
    }
}

void ObserverServer::postEvent(const Message& event) {
    std::lock_guard lock(sessionsMutex_);
    for (auto& session : sessions_) {
        session->post(event);
    }
}

size_t ObserverServer::observers() {
    std::lock_guard lock(sessionsMutex_);
    size_t live = 0;
    for (const auto& session : sessions_) {
        live += session->finished() ? 0 : 1;
    }
    return live;
}

// Finished sessions are taken out under the lock but joined after it is released, so a join never
// blocks postEvent; the count returned covers only the sessions kept.
size_t ObserverServer::reapFinished() {
    std::vector<std::unique_ptr<ObserverSession>> gone;
    size_t remaining = 0;
    {
        std::lock_guard lock(sessionsMutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->finished()) {
                gone.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        remaining = sessions_.size();
    }
    for (auto& session : gone) {
        session->join();
    }
    return remaining;
}

void ObserverServer::acceptLoop() {
    uint32_t error = 0;
    // Without security setup the loop never starts; stop still finds the thread joinable and joins
    // it.
    if (!endpoint_->prepareSecurity(error)) {
        log("observer: bad SDDL err=" + std::to_string(error));
        return;
    }
    while (!stopping_.load()) {
        std::unique_ptr<platform::ChannelInstance> instance = endpoint_->createInstance(error);
        if (!instance) {
            log("observer: cannot create the endpoint err=" + std::to_string(error));
            // Sliced so that stop is not held up for the whole pause.
            for (int i = 0; i < 50 && !stopping_.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        {
            std::lock_guard lock(currentMutex_);
            current_ = instance.get();
        }
        // A stop that came before the instance was published could not reach it: check again.
        const bool connected = !stopping_.load() && instance->connect(error);
        {
            std::lock_guard lock(currentMutex_);
            current_ = nullptr;
        }
        // A stop during the wait returns without admitting, and the instance is destroyed as the
        // function returns.
        if (stopping_.load()) {
            return;
        }
        if (!connected) {
            log("observer: connect failed err=" + std::to_string(error));
            continue;
        }
        admit(std::move(instance));
    }
}

void ObserverServer::admit(std::unique_ptr<platform::ChannelInstance> instance) {
    // Finished sessions are reaped first, so they do not count against the limit.
    if (reapFinished() >= kMaxObservers) {
        // Told at once rather than left waiting; what is written stays readable after the
        // hang-up, and a fresh connection has room for it, so this write does not block.
        const std::vector<uint8_t> frame = encodeFrame(makeObserverLimitResponse());
        uint32_t error = 0;
        instance->writeAll(frame.data(), frame.size(), error);
        instance->hangUp();
        log("observer: refused a client, " + std::to_string(kMaxObservers) +
            " observers connected");
        return;
    }
    auto session = std::make_unique<ObserverSession>(std::move(instance), handler_, logger_);
    log("observer: client connected");
    // Published before its threads run, so no event posted after its "watch" is missed.
    ObserverSession* started = session.get();
    {
        std::lock_guard lock(sessionsMutex_);
        // The session is listed before start runs its threads.
        sessions_.push_back(std::move(session));
    }
    started->start(startThread_);
}

}  // namespace tarvo::tunnel
