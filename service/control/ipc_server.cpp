#include "service/control/ipc_server.h"

#include <chrono>
#include <exception>
#include <string>

#include "service/ipc/secure_zero.h"

namespace tarvo::tunnel {

IpcServer::IpcServer(Handler handler, Logger logger,
                     std::unique_ptr<platform::ChannelEndpoint> endpoint)
    : handler_(std::move(handler)), logger_(std::move(logger)), endpoint_(std::move(endpoint)) {}

IpcServer::~IpcServer() {
    stop();
}

void IpcServer::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool IpcServer::startThread(std::thread& thread, bool& done, void (IpcServer::*body)()) {
    {
        std::lock_guard lock(queueMutex_);
        done = false;
    }
    auto run = [this, body, &done] {
        (this->*body)();
        {
            std::lock_guard lock(queueMutex_);
            done = true;
        }
        queueCv_.notify_all();
    };
    try {
        thread = startThread_ ? startThread_(run) : std::thread(run);
        return true;
    } catch (const std::exception& e) {
        log(std::string("ipc: cannot create thread: ") + e.what());
        std::lock_guard lock(queueMutex_);
        done = true;
        return false;
    }
}

bool IpcServer::start() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_.store(false);
        graceOver_ = false;
    }
    if (!startThread(pipeThread_, pipeDone_, &IpcServer::pipeThread)) {
        return false;
    }
    if (!startThread(eventThread_, eventDone_, &IpcServer::eventThread)) {
        stop();  // a failed start leaves nothing running
        return false;
    }
    return true;
}

void IpcServer::stop() {
    {
        // Set under the queue lock, or the event thread could miss the wake-up and never end.
        std::lock_guard lock(queueMutex_);
        if (stopping_.exchange(true)) {
            return;
        }
    }
    queueCv_.notify_all();
    {
        // No new request is read; the one being handled is still answered.
        std::lock_guard lock(currentMutex_);
        if (current_ != nullptr) {
            current_->stopReading();
        }
    }
    {
        std::unique_lock lock(queueMutex_);
        queueCv_.wait_for(lock, kStopGrace, [this] { return pipeDone_ && eventDone_; });
        graceOver_ = true;
    }
    queueCv_.notify_all();
    {
        // Whatever is still pending after the grace is cut off.
        std::lock_guard lock(currentMutex_);
        if (current_ != nullptr) {
            current_->cancel();
        }
    }
    if (pipeThread_.joinable()) {
        pipeThread_.join();
    }
    if (eventThread_.joinable()) {
        eventThread_.join();
    }
    if (const uint64_t dropped = droppedEvents_.load(); dropped != 0) {
        log("ipc: dropped " + std::to_string(dropped) + " events (client too slow)");
    }
}

void IpcServer::postEvent(const Message& event) {
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.size() >= kMaxQueuedEvents) {
            queue_.pop_front();
            droppedEvents_.fetch_add(1);
        }
        queue_.push_back(event);
    }
    queueCv_.notify_one();
}

void IpcServer::pipeThread() {
    uint32_t error = 0;
    if (!endpoint_->prepareSecurity(error)) {
        log("ipc: bad SDDL err=" + std::to_string(error));
        return;
    }
    bool announced = false;
    while (!stopping_.load()) {
        std::unique_ptr<platform::ChannelInstance> instance = endpoint_->createInstance(error);
        if (!instance) {
            log("ipc: CreateNamedPipe failed err=" + std::to_string(error));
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
        if (!announced) {
            // The instance exists, so a client connecting now is queued, not refused.
            announced = true;
            if (onListening_) {
                onListening_();
            }
        }
        bool served = false;
        // A stop that came before the instance was published could not reach it: check again.
        if (!stopping_.load()) {
            if (!instance->connect(error)) {
                if (!stopping_.load()) {
                    log("ipc: ConnectNamedPipe failed err=" + std::to_string(error));
                }
            } else if (!stopping_.load()) {
                {
                    std::lock_guard lock(writeMutex_);
                    client_ = instance.get();
                }
                log("ipc: client connected");
                serveClient(*instance);
                log("ipc: client disconnected");
                served = true;
            }
        }
        if (served) {
            if (stopping_.load()) {
                finishForStop(*instance);
            } else {
                // An event write may be waiting for this client to read: end it, or taking
                // the write lock below would wait for a client we have just dropped.
                instance->cancel();
            }
        }
        {
            std::lock_guard lock(writeMutex_);
            client_ = nullptr;
        }
        {
            std::lock_guard lock(currentMutex_);
            current_ = nullptr;
        }
        instance.reset();
        if (served && !stopping_.load() && onClientGone_) {
            onClientGone_();
        }
    }
}

// Stopping with a client connected: the events queued before the stop are written first, then
// the client is given the time left to read what was written before the instance closes,
// which on a named pipe would discard it. The instance stays current, so stop can still
// cancel the flush.
void IpcServer::finishForStop(platform::ChannelInstance& instance) {
    {
        std::unique_lock lock(queueMutex_);
        queueCv_.wait(lock, [this] { return eventDone_ || graceOver_; });
    }
    {
        std::lock_guard lock(writeMutex_);
        client_ = nullptr;
    }
    instance.flush();
}

void IpcServer::serveClient(platform::ChannelInstance& client) {
    while (!stopping_.load()) {
        uint8_t header[kFrameHeaderSize];
        if (!client.readExact(header, sizeof header)) {
            return;
        }
        const uint32_t length = decodeFrameLength(header);
        if (length == 0 || length > kMaxFramePayload) {
            log("ipc: bad frame length=" + std::to_string(length));
            return;
        }
        std::vector<uint8_t> payload(length, 0);
        if (!client.readExact(payload.data(), payload.size())) {
            secureZero(payload);
            return;
        }
        Message request;
        Message response;
        if (decodeMessage(payload, request)) {
            if (handler_) {
                response = handler_(request);
            }
            if (response.type.empty()) {
                response.type = "response";
            }
        } else {
            response.type = "response";
            response.add("ok", "0").add("error", "ipcMalformed");
        }
        // Either may hold a private key.
        secureZero(request.blob);
        secureZero(payload);
        uint32_t error = 0;
        if (writeFrame(response, error) != WriteResult::kWritten) {
            return;
        }
    }
}

void IpcServer::eventThread() {
    for (;;) {
        Message event;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        uint32_t error = 0;
        switch (writeFrame(event, error)) {
            case WriteResult::kWritten:
                break;
            case WriteResult::kNoClient:
                log("ipc: drop event " + event.type + " (no client)");
                break;
            case WriteResult::kFailed:
                log("ipc: event write failed name=" + event.type + " err=" + std::to_string(error));
                break;
        }
    }
}

IpcServer::WriteResult IpcServer::writeFrame(const Message& message, uint32_t& error) {
    const std::vector<uint8_t> frame = encodeFrame(message);
    if (frame.size() - kFrameHeaderSize > kMaxFramePayload) {
        log("ipc: refuse oversized outbound frame");
        error = 0;
        return WriteResult::kFailed;
    }
    // The client is checked and written under one lock, so it cannot go away mid-frame.
    std::lock_guard lock(writeMutex_);
    if (client_ == nullptr) {
        return WriteResult::kNoClient;
    }
    return client_->writeAll(frame.data(), frame.size(), error) ? WriteResult::kWritten
                                                                : WriteResult::kFailed;
}

}  // namespace tarvo::tunnel
