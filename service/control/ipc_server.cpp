#include "service/control/ipc_server.h"

#include <chrono>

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

bool IpcServer::start() {
    stopping_.store(false);
    pipeThread_ = std::thread([this] { pipeThread(); });
    eventThread_ = std::thread([this] { eventThread(); });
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
        bool served = false;
        // A stop that came before the instance was published could not cancel it: check again.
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
        {
            std::lock_guard lock(currentMutex_);
            current_ = nullptr;
        }
        {
            std::lock_guard lock(writeMutex_);
            client_ = nullptr;
        }
        instance.reset();
        if (served && !stopping_.load() && onClientGone_) {
            onClientGone_();
        }
    }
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
