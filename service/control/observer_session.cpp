/*
 * Serves one observer client on two threads: a reader that decodes framed requests and answers
 * them, either itself for "watch" and malformed input or through the shared handler, and a writer
 * that drains a bounded queue of posted events once the client watches. queueMutex_ guards the
 * queue, the watching, closing and draining flags, the drop counters and the instance pointer's
 * release, while writeMutex_ keeps frames from the two threads whole. The reader owns the ending:
 * it marks closing_, either drops the queue and cancels or lets the writer finish, joins the
 * writer, releases the instance and only then sets finished_. Everything sent through write passes
 * through withoutKeyMaterial.
 */
#include "service/control/observer_session.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "service/ipc/secure_zero.h"
#include "service/logging/redact.h"

namespace tarvo::tunnel {

Message makeObserverLimitResponse() {
    Message m;
    m.type = "response";
    // The refusal has the same ok and error shape as the reader's ipcMalformed answer.
    m.add("ok", "0").add("error", "tooManyObservers");
    return m;
}

// Reasons are engine and server texts; an observer sees them, but never a key or token that one
// happened to carry.
Message withoutKeyMaterial(const Message& message) {
    Message out;
    out.type = message.type;
    for (const auto& [key, value] : message.fields) {
        // Keys are masked first, then web tokens, on each value; the type is kept and the blob is
        // left empty, so a masked message never carries one.
        out.add(key, applyRedactStep(RedactStep::kJsonWebTokens,
                                     applyRedactStep(RedactStep::kKeys, value)));
    }
    return out;
}

ObserverSession::ObserverSession(std::unique_ptr<platform::ChannelInstance> instance,
                                 const Handler& handler, const Logger& logger)
    : instance_(std::move(instance)), handler_(handler), logger_(logger) {}

ObserverSession::~ObserverSession() {
    // Cancelling first ends a read the reader may be blocked in; joining alone could wait on a
    // client that never sends again.
    cancel();
    join();
}

void ObserverSession::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool ObserverSession::start(const ThreadStarter& startThread) {
    try {
        // The writer is created first so that, if the reader cannot be, no client input has yet
        // been read and only the writer needs to be woken and joined.
        writer_ = startThread([this] { writeLoop(); });
    } catch (const std::exception& e) {
        log(std::string("observer: cannot create thread: ") + e.what());
        // Releasing the instance lets the client go; finished_ lets the server reap this session
        // even though no thread ever ran.
        instance_.reset();
        finished_.store(true);
        return false;
    }
    try {
        reader_ = startThread([this] { readLoop(); });
    } catch (const std::exception& e) {
        log(std::string("observer: cannot create thread: ") + e.what());
        {
            std::lock_guard lock(queueMutex_);
            // closing_ with an empty queue makes the writer's wait return and the loop exit, so
            // the join cannot hang.
            closing_ = true;
        }
        queueCv_.notify_all();
        writer_.join();
        instance_.reset();
        finished_.store(true);
        return false;
    }
    return true;
}

void ObserverSession::post(const Message& event) {
    {
        std::lock_guard lock(queueMutex_);
        // Events are dropped silently before "watch", once the reader has ended, and while the
        // server is draining.
        if (!watching_ || closing_ || draining_) {
            return;
        }
        // A full queue drops its oldest event: 100 events posted to a stuck writer keep the newest
        // 64 and count 36, both for the next gap report and for the final log line.
        if (queue_.size() >= kMaxQueuedEvents) {
            queue_.pop_front();
            ++droppedUnreported_;
            ++droppedTotal_;
        }
        queue_.push_back(event);
    }
    queueCv_.notify_one();
}

void ObserverSession::stopReading() {
    std::lock_guard lock(queueMutex_);
    // Setting draining_ under the lock stops new posts and tells the reader's exit path to keep
    // the queue; stopping the instance's reads is what ends the reader's loop.
    draining_ = true;
    if (instance_) {
        instance_->stopReading();
    }
    queueCv_.notify_all();
}

void ObserverSession::cancel() {
    // Holding queueMutex_ keeps this from racing the reader's release of instance_, after which
    // there is nothing to cancel.
    std::lock_guard lock(queueMutex_);
    if (instance_) {
        instance_->cancel();
    }
}

void ObserverSession::join() {
    // Only the reader is joined here, because the reader joins the writer before it ends.
    if (reader_.joinable()) {
        reader_.join();
    }
}

bool ObserverSession::write(const Message& message) {
    const std::vector<uint8_t> frame = encodeFrame(withoutKeyMaterial(message));
    // The limit is checked after masking, since masking changes the payload's length.
    if (frame.size() - kFrameHeaderSize > kMaxFramePayload) {
        log("observer: refuse oversized outbound frame");
        return false;
    }
    uint32_t error = 0;
    // The lock is taken after encoding, so it is held only for the write itself.
    std::lock_guard lock(writeMutex_);
    return instance_->writeAll(frame.data(), frame.size(), error);
}

void ObserverSession::readLoop() {
    for (;;) {
        uint8_t header[kFrameHeaderSize];
        if (!instance_->readExact(header, sizeof header)) {
            break;
        }
        const uint32_t length = decodeFrameLength(header);
        // A zero length is refused as well as one above kMaxFramePayload, and either ends the
        // session, since the stream can no longer be framed.
        if (length == 0 || length > kMaxFramePayload) {
            log("observer: bad frame length=" + std::to_string(length));
            break;
        }
        std::vector<uint8_t> payload(length, 0);
        if (!instance_->readExact(payload.data(), payload.size())) {
            // A partly read payload may hold part of a secret, so it is zeroed before leaving too.
            secureZero(payload);
            break;
        }
        Message request;
        Message response;
        bool watch = false;
        if (!decodeMessage(payload, request)) {
            response.type = "response";
            response.add("ok", "0").add("error", "ipcMalformed");
        } else if (request.type == "watch") {
            response.type = "response";
            response.add("ok", "1");
            watch = true;
        } else {
            // Without a handler every request gets an empty message, which below becomes a
            // "response" with no fields.
            response = handler_ ? handler_(request) : Message{};
            if (response.type.empty()) {
                response.type = "response";
            }
        }
        // Nobody should send a key here, but whoever does must not leave it in memory.
        secureZero(request.blob);
        secureZero(payload);
        if (watch) {
            // Events are queued from before the answer is seen, so none posted after it is
            // missed; the write lock, held until the answer is out, keeps them behind it.
            std::lock_guard writeLock(writeMutex_);
            {
                std::lock_guard lock(queueMutex_);
                watching_ = true;
            }
            uint32_t error = 0;
            const std::vector<uint8_t> frame = encodeFrame(response);
            // The answer is written directly rather than through write, which would lock
            // writeMutex_ again while it is held here; it also skips masking and the size check,
            // as its only field is ok=1.
            if (!instance_->writeAll(frame.data(), frame.size(), error)) {
                break;
            }
            log("observer: client watching");
        } else if (!write(response)) {
            break;
        }
    }
    bool draining = false;
    {
        std::lock_guard lock(queueMutex_);
        closing_ = true;
        draining = draining_;
        // Unless draining, queued events are discarded, so the writer finds closing_ with an empty
        // queue and returns without sending more.
        if (!draining) {
            queue_.clear();
        }
    }
    queueCv_.notify_all();
    if (!draining) {
        // A writer blocked on a client that left or stopped reading must not wait for it.
        instance_->cancel();
    }
    // The writer must be gone before the instance it writes to is released below.
    writer_.join();
    if (draining) {
        // Closing would discard what the client has not read yet; the server's cancel bounds
        // the wait.
        instance_->flush();
    }
    uint64_t dropped = 0;
    {
        std::lock_guard lock(queueMutex_);
        dropped = droppedTotal_;
        // Released under queueMutex_, so that cancel and stopReading, which take the same lock,
        // see either a live instance or none.
        instance_.reset();
    }
    if (dropped != 0) {
        log("observer: dropped " + std::to_string(dropped) + " events (observer too slow)");
    }
    log("observer: client disconnected");
    // Set last, so the server joins this session only once nothing of it touches the client.
    finished_.store(true);
}

void ObserverSession::writeLoop() {
    for (;;) {
        Message event;
        uint64_t dropped = 0;
        {
            std::unique_lock lock(queueMutex_);
            // While closing, the writer still empties the queue before it returns, which is how a
            // draining session writes out what was queued.
            queueCv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            event = std::move(queue_.front());
            queue_.pop_front();
            // The drop count is taken together with the event, so the gap report is written just
            // before the first event after the gap.
            dropped = std::exchange(droppedUnreported_, 0);
        }
        if (dropped != 0) {
            Message gap;
            gap.type = "eventsDropped";
            gap.add("count", std::to_string(dropped));
            // A failed write ends the writer; the reader, which ends when the client goes, still
            // joins it.
            if (!write(gap)) {
                return;
            }
        }
        if (!write(event)) {
            return;
        }
    }
}

}  // namespace tarvo::tunnel
