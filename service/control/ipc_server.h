#pragma once

#include <atomic>
#include <chrono>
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

// The service's only listening endpoint: one client at a time sends framed requests and gets
// one response each, interleaved with events posted from any thread and written by a thread of
// their own, so a slow client never blocks the poster.
class IpcServer {
  public:
    using Handler = std::function<Message(const Message& request)>;
    // Starts a thread running the given function; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    static constexpr size_t kMaxQueuedEvents = 64;
    // How long stop lets the answer in flight and the queued events go out before it cuts the
    // connection.
    static constexpr std::chrono::milliseconds kStopGrace{1000};

    IpcServer(Handler handler, Logger logger, std::unique_ptr<platform::ChannelEndpoint> endpoint);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // False with a log line when a thread cannot be created; nothing is left running then.
    bool start();
    // Idempotent: no request is served and no event written once it returns. A request being
    // handled still gets its answer and the queued events are still written, within
    // kStopGrace.
    void stop();
    // Thread-safe and never blocks on the client.
    void postEvent(const Message& event);

    // Runs on the pipe thread after a client has gone, unless the server is stopping.
    void setOnClientGone(std::function<void()> callback) { onClientGone_ = std::move(callback); }
    // Runs on the pipe thread once per start, as soon as a client can connect.
    void setOnListening(std::function<void()> callback) { onListening_ = std::move(callback); }
    // Replaces how start creates its threads (tests make it fail).
    void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }

    uint64_t droppedEvents() const { return droppedEvents_.load(); }

  private:
    enum class WriteResult { kWritten, kNoClient, kFailed };

    void log(const std::string& text) const;
    bool startThread(std::thread& thread, bool& done, void (IpcServer::*body)());
    void pipeThread();
    void serveClient(platform::ChannelInstance& client);
    void finishForStop(platform::ChannelInstance& instance);
    void eventThread();
    WriteResult writeFrame(const Message& message, uint32_t& error);

    Handler handler_;
    Logger logger_;
    std::unique_ptr<platform::ChannelEndpoint> endpoint_;
    std::function<void()> onClientGone_;
    std::function<void()> onListening_;
    ThreadStarter startThread_;

    std::thread pipeThread_;
    std::thread eventThread_;
    std::atomic<bool> stopping_{false};

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Message> queue_;
    std::atomic<uint64_t> droppedEvents_{0};
    // Under the queue mutex: which threads have ended (true while not started), and whether
    // stop's grace is over.
    bool pipeDone_ = true;
    bool eventDone_ = true;
    bool graceOver_ = false;

    // Serialises every frame written and guards the served client.
    std::mutex writeMutex_;
    platform::ChannelInstance* client_ = nullptr;

    // The instance that exists right now, so that stop can cancel its pending I/O.
    std::mutex currentMutex_;
    platform::ChannelInstance* current_ = nullptr;
};

}  // namespace tarvo::tunnel
