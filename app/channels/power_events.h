#pragma once

// The "power_events" stream: while the UI listens, a hidden message-only window receives the
// system's suspend and resume notifications and each becomes "sleep" or "resume". The Win32
// calls sit behind PowerPlatform so the handler's steps can be driven without a desktop.

#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/event_stream_handler.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

class PowerEventStreamHandler;

// What the handler needs of the system. Windows and notification registrations are opaque
// handles; error numbers are the thread's last error of the failed call.
class PowerPlatform {
  public:
    virtual ~PowerPlatform() = default;
    virtual uint32_t CurrentThreadId() = 0;
    // One "[POWER]" line to the debugger output, time-stamped by the platform.
    virtual void Log(std::string_view message) = 0;
    virtual bool WindowClassRegistered() = 0;
    virtual bool RegisterWindowClass(uint32_t* error) = 0;
    virtual void* CreateMessageWindow(uint32_t* error) = 0;
    virtual void SetWindowHandler(void* window, PowerEventStreamHandler* handler) = 0;
    virtual void* RegisterSuspendResume(void* window, uint32_t* error) = 0;
    virtual bool IsWindow(void* window) = 0;
    virtual bool DestroyWindow(void* window, uint32_t* error) = 0;
    virtual std::string ErrorText(uint32_t error) = 0;
    virtual bool UnregisterSuspendResume(void* registration, uint32_t* error) = 0;
    // Posts the cross-thread cleanup request to the calling thread's active window; false when
    // the thread has none.
    virtual bool PostCleanupToActiveWindow(PowerEventStreamHandler* handler) = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// What a WM_POWERBROADCAST with this wParam logs and sends (no event for the others).
struct PowerBroadcastAction {
    std::string log;
    std::optional<std::string> event;
};
PowerBroadcastAction ClassifyPowerBroadcast(uint64_t wparam);

struct LocalTimestamp {
    int year, month, day, hour, minute, second, milliseconds;
};
// "YYYY-MM-DD hh:mm:ss.mmm [INFO] [POWER] " + message, no line end.
std::string FormatPowerLogLine(const LocalTimestamp& time, std::string_view message);

// The text logged when a notification reaches a window without a handler.
inline constexpr std::string_view kPowerBroadcastWithoutHandler =
    "WM_POWERBROADCAST: handler is null, ignoring event";

class PowerEventStreamHandler : public flutter::StreamHandler<flutter::EncodableValue> {
  public:
    explicit PowerEventStreamHandler(PowerPlatform& platform);
    ~PowerEventStreamHandler() override;

    // A WM_POWERBROADCAST that reached this handler's window.
    void HandlePowerBroadcast(uint64_t wparam);
    // The teardown of a listen; on another thread than the creating one it only asks that
    // thread to do it.
    void Cleanup();

  protected:
    std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>> OnListenInternal(
        const flutter::EncodableValue* arguments,
        std::unique_ptr<flutter::EventSink<flutter::EncodableValue>>&& events) override;
    std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>> OnCancelInternal(
        const flutter::EncodableValue* arguments) override;

  private:
    void CleanupOnCreatingThread();

    PowerPlatform& platform;
    const uint32_t creatingThreadId;
    std::mutex mutex;
    std::unique_ptr<flutter::EventSink<flutter::EncodableValue>> eventSink;
    void* messageWindow = nullptr;
    void* powerNotification = nullptr;
};

}  // namespace corvel
