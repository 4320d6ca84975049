#pragma once

// The stand-in engine's core, shared by the headless native build and flutter_windows.dll:
// channels, registrars, replies, the next-frame callback and the status the view shows.

#include <flutter_windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct FlutterDesktopEngine;

struct FlutterDesktopMessenger {
    std::atomic<int> references{1};
    // Held while a call uses the engine; recursive because handlers and replies call back in.
    std::recursive_mutex mutex;
    FlutterDesktopEngine* engine = nullptr;  // null once the engine is gone
};

struct _FlutterPlatformMessageResponseHandle {
    uint64_t id = 0;
    std::string channel;
    std::function<void(const uint8_t*, size_t)> reply;
};

#if defined(_WIN32)
struct WindowProcDelegate {
    FlutterDesktopWindowProcCallback callback;
    void* userData;
};
#endif

struct FlutterDesktopPluginRegistrar {
    FlutterDesktopEngine* engine = nullptr;
    std::string name;
    std::vector<FlutterDesktopOnPluginRegistrarDestroyed> destructionHandlers;
#if defined(_WIN32)
    std::vector<WindowProcDelegate> windowProcDelegates;
#endif
};

struct FlutterDesktopEngine {
    using Task = std::function<void()>;
    using Reply = std::function<void(const uint8_t*, size_t)>;

    struct Project {
        std::wstring assetsPath;
        std::wstring icuDataPath;
        std::wstring aotLibraryPath;
        std::string entrypoint;
        std::vector<std::string> arguments;
    };

    explicit FlutterDesktopEngine(Project project);
    ~FlutterDesktopEngine();

    const Project& project() const { return project_; }
    FlutterDesktopMessengerRef messenger() const { return messenger_; }

    FlutterDesktopPluginRegistrarRef registrar(const std::string& name);

    void setHandler(const std::string& channel, FlutterDesktopMessageCallback callback,
                    void* userData);

    // A message from the UI side: runs the channel's handler, or replies empty without one.
    void deliver(const std::string& channel, std::vector<uint8_t> message, Reply reply);
    void respond(const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
                 size_t size);

    // A message toward the UI. Nothing answers there, so a reply, when asked for, is empty.
    void send(const std::string& channel, const uint8_t* message, size_t size, Reply reply);

    void setNextFrameCallback(VoidCallback callback, void* userData);
    // Called by the view for each frame it reports; runs the pending next-frame callback.
    void frameDrawn();

    // Runs `task` on the UI thread: the view's thread once there is a view, else at once.
    // False when the task was dropped (the view is gone).
    bool postToUiThread(Task task);
    bool onPlatformThread() const {
        const std::thread::id self = std::this_thread::get_id();
        return self == platformThread_ || self == driverThread_.load();
    }
    // Headless there is no view thread: the driver's reader, which plays the UI's side, counts
    // as the platform thread too.
    void adoptDriverThread(std::thread::id id) { driverThread_.store(id); }
    void setUiPoster(std::function<bool(Task*)> poster);

    // What the view's status panel shows.
    std::vector<std::string> channels() const;
    std::deque<std::string> recentEvents() const;
    void recordEvent(const std::string& text);
    void setStatusObserver(std::function<void()> observer);

    bool run();
    bool running() const { return running_; }

#if defined(_WIN32)
    // Set while a view controller shows this engine.
    FlutterDesktopViewRef view = nullptr;

    bool handleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                  LRESULT* result);
#endif

  private:
    // Channel traffic belongs on the platform thread. As the real engine does, a message (or
    // here also a reply) from another thread is reported once per channel and still goes.
    void checkThread(const char* what, const std::string& channel);
    std::string describeCall(const uint8_t* data, size_t size) const;
    std::string describeReply(const uint8_t* data, size_t size) const;

    Project project_;
    FlutterDesktopMessengerRef messenger_;
    mutable std::mutex mutex_;
    struct Handler {
        FlutterDesktopMessageCallback callback;
        void* userData;
    };
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars_;
    std::set<const FlutterDesktopMessageResponseHandle*> pending_;
    uint64_t nextResponseId_ = 1;
    VoidCallback nextFrameCallback_ = nullptr;
    void* nextFrameUserData_ = nullptr;
    std::function<bool(Task*)> uiPoster_;
    std::deque<std::string> events_;
    std::function<void()> statusObserver_;
    bool running_ = false;
    // The thread that created the engine: the host's UI thread.
    std::thread::id platformThread_ = std::this_thread::get_id();
    std::atomic<std::thread::id> driverThread_{};
    std::set<std::string> offThreadReported_;
};

namespace tarvo::flutter_standin {

// The process's current engine (the last one created that is still alive), for the driver.
FlutterDesktopEngine* currentEngine();

}  // namespace tarvo::flutter_standin
