#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/ipc/message.h"
#include "service/logging/logger.h"
#include "tarvo/platform/control_channel.h"

namespace tarvo::tunnel {

// One connected observer: a reader thread answers its requests, and once it has asked to
// "watch", a writer thread sends it the events posted since, from a bounded queue of its own.
// Nothing it does reaches anyone else: a stall blocks only its own threads, and when it falls
// more than the queue behind, its oldest events are dropped and it is told how many.
class ObserverSession {
  public:
    using Handler = std::function<Message(const Message& request)>;
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    static constexpr size_t kMaxQueuedEvents = 64;

    ObserverSession(std::unique_ptr<platform::ChannelInstance> instance, const Handler& handler,
                    const Logger& logger);
    ~ObserverSession();
    ObserverSession(const ObserverSession&) = delete;
    ObserverSession& operator=(const ObserverSession&) = delete;

    // False when a thread cannot be created; the client is then let go.
    bool start(const ThreadStarter& startThread);
    // Thread-safe and never blocks on the client; ignored until the observer watches.
    void post(const Message& event);
    // The server is stopping: no further request is read; the events already queued are still
    // written until cancel.
    void stopReading();
    // Ends every pending read and write.
    void cancel();
    // True once both threads have finished and the client is let go.
    bool finished() const { return finished_.load(); }
    // Waits for the reader thread, which outlives the writer.
    void join();

  private:
    void readLoop();
    void writeLoop();
    bool write(const Message& message);
    void log(const std::string& text) const;

    std::unique_ptr<platform::ChannelInstance> instance_;
    const Handler& handler_;
    const Logger& logger_;

    std::thread reader_;
    std::thread writer_;
    std::atomic<bool> finished_{false};

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Message> queue_;
    bool watching_ = false;
    bool closing_ = false;   // the reader has ended
    bool draining_ = false;  // the server is stopping: write what is queued, then end
    uint64_t droppedUnreported_ = 0;
    uint64_t droppedTotal_ = 0;

    // Serialises whole frames from the two threads.
    std::mutex writeMutex_;
};

// The refusal an observer beyond the limit gets before the server hangs up.
Message makeObserverLimitResponse();

// A copy whose field values carry no key material: Base64 keys and web tokens are masked.
Message withoutKeyMaterial(const Message& message);

}  // namespace tarvo::tunnel
