#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/control/observer_session.h"
#include "service/ipc/message.h"
#include "service/logging/logger.h"
#include "tarvo/platform/control_channel.h"

namespace tarvo::tunnel {

// The read-only endpoint beside the control channel: up to kMaxObservers clients at once, each
// with its own session; one more is answered "tooManyObservers" at once and let go. It has no
// say over the tunnel: an observer leaving is not the application leaving, and nothing an
// observer does can hold up the control channel or whoever posts events.
class ObserverServer {
  public:
    using Handler = ObserverSession::Handler;
    using ThreadStarter = ObserverSession::ThreadStarter;

    static constexpr size_t kMaxObservers = 8;
    // One more instance than observers, so that the one beyond the limit is told why.
    static constexpr unsigned kEndpointInstances = kMaxObservers + 1;
    // How long stop lets the watchers have the events queued before it cuts them off.
    static constexpr std::chrono::milliseconds kStopGrace{1000};

    ObserverServer(Handler handler, Logger logger,
                   std::unique_ptr<platform::ChannelEndpoint> endpoint);
    ~ObserverServer();
    ObserverServer(const ObserverServer&) = delete;
    ObserverServer& operator=(const ObserverServer&) = delete;

    // False with a log line when the accepting thread cannot be created.
    bool start();
    // Idempotent: every observer is let go and every thread joined once it returns.
    void stop();
    // To every watching observer; thread-safe, never blocks on an observer.
    void postEvent(const Message& event);

    // Replaces how threads are created (tests make it fail).
    void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }
    // Observers connected now.
    size_t observers();

  private:
    void log(const std::string& text) const;
    void acceptLoop();
    void admit(std::unique_ptr<platform::ChannelInstance> instance);
    // Joins and forgets the sessions whose clients have gone; returns how many remain.
    size_t reapFinished();

    Handler handler_;
    Logger logger_;
    std::unique_ptr<platform::ChannelEndpoint> endpoint_;
    ThreadStarter startThread_;

    std::thread acceptThread_;
    std::atomic<bool> stopping_{true};

    // The instance waiting for a client, so that stop can end the wait.
    std::mutex currentMutex_;
    platform::ChannelInstance* current_ = nullptr;

    std::mutex sessionsMutex_;
    std::vector<std::unique_ptr<ObserverSession>> sessions_;
};

}  // namespace tarvo::tunnel
