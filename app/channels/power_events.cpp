/*
 * Implements PowerEventStreamHandler. A listen creates a message-only window through
 * PowerPlatform, points the window at the handler and registers it for suspend and resume
 * notifications. Each broadcast that reaches HandlePowerBroadcast is classified, and the four
 * known kinds go to the event sink as "sleep" or "resume". Cancel and destruction tear this down,
 * but only on the thread that built the handler; from any other thread, Cleanup just posts a
 * request. One mutex guards the sink, the window and the registration across listen, cleanup and
 * broadcasts.
 */
#include "app/channels/power_events.h"

#include <cstdio>
#include <exception>

namespace corvel {

namespace {

// Formats one unsigned long into a 256-byte buffer; snprintf truncates anything longer.
std::string WithNumber(const char* format, unsigned long number) {
    char text[256];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

}  // namespace

// Maps a WM_POWERBROADCAST wParam to a log text and an optional event; the three resume kinds all
// send "resume".
PowerBroadcastAction ClassifyPowerBroadcast(uint64_t wparam) {
    switch (wparam) {
        case 4:  // PBT_APMSUSPEND
            return {"检测到系统睡眠事件", "sleep"};
        case 6:  // PBT_APMRESUMECRITICAL
            return {"检测到系统关键唤醒事件", "resume"};
        case 7:  // PBT_APMRESUMESUSPEND
            return {"检测到系统手动唤醒事件", "resume"};
        case 18:  // PBT_APMRESUMEAUTOMATIC
            return {"检测到系统自动唤醒事件", "resume"};
        // Any other value, for example 0x8013, is logged in uppercase hex without leading zeros
        // and sends no event.
        default: {
            char text[256];
            std::snprintf(text, sizeof text, "收到未知电源事件: 0x%llX",
                          static_cast<unsigned long long>(wparam));
            return {text, std::nullopt};
        }
    }
}

// Every field is zero-padded: year 987 prints as "0987", and 7 milliseconds print as "007".
std::string FormatPowerLogLine(const LocalTimestamp& t, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [INFO] [POWER] ", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    return std::string(stamp).append(message);
}

PowerEventStreamHandler::PowerEventStreamHandler(PowerPlatform& platform)
    : platform(platform), creatingThreadId(platform.CurrentThreadId()) {
    platform.Log("PowerEventStreamHandler 构造函数");
}

PowerEventStreamHandler::~PowerEventStreamHandler() {
    platform.Log("PowerEventStreamHandler 析构函数");
    // On the creating thread, this already clears the window's handler pointer and destroys the
    // window.
    Cleanup();
    if (platform.CurrentThreadId() != creatingThreadId) {
        // The cleanup could not run here; a window left pointing at this object would hand a
        // later notification a freed handler.
        std::lock_guard lock(mutex);
        if (messageWindow) {
            platform.SetWindowHandler(messageWindow, nullptr);
        }
    }
    // Reset here as well, because a cross-thread Cleanup leaves the sink in place.
    eventSink.reset();
}

std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>>
PowerEventStreamHandler::OnListenInternal(
    const flutter::EncodableValue*,
    std::unique_ptr<flutter::EventSink<flutter::EncodableValue>>&& events) {
    platform.Log("OnListenInternal: 开始监听");
    // Held for the whole listen. The sink is replaced first, so a previous sink is dropped even if
    // window creation then fails.
    std::lock_guard lock(mutex);
    eventSink = std::move(events);

    void* window = nullptr;
    uint32_t error = 0;
    // The class is registered once per process, so later listens go straight to window creation.
    bool classReady = platform.WindowClassRegistered();
    if (!classReady) {
        classReady = platform.RegisterWindowClass(&error);
        platform.Log(classReady ? std::string("窗口类注册成功")
                                : WithNumber("注册窗口类失败，错误代码: %lu", error));
    }
    if (classReady) {
        window = platform.CreateMessageWindow(&error);
        if (!window) {
            platform.Log(WithNumber("创建窗口失败，错误代码: %lu", error));
        }
    }
    // Stored even when null, so a later cleanup after a failed listen finds no window to destroy.
    messageWindow = window;

    if (messageWindow) {
        platform.Log("消息窗口创建成功");
        // The window points at this handler before notifications are registered, so the first
        // broadcast already finds a handler.
        platform.SetWindowHandler(messageWindow, this);
        powerNotification = platform.RegisterSuspendResume(messageWindow, &error);
        if (powerNotification) {
            platform.Log("成功注册电源通知");
        } else {
            const std::string text = "注册电源通知失败，错误代码: " + std::to_string(error);
            if (eventSink) {
                // Failures reach the UI as stream errors on the sink, yet the listen itself
                // returns no error.
                eventSink->Error("REGISTER_FAILED", text);
            }
            platform.Log(text);
        }
    } else {
        if (eventSink) {
            eventSink->Error("CREATE_WINDOW_FAILED", "无法创建消息窗口");
        }
        platform.Log("创建消息窗口失败");
    }
    return nullptr;
}

std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>>
PowerEventStreamHandler::OnCancelInternal(const flutter::EncodableValue*) {
    platform.Log("OnCancelInternal: 取消监听");
    Cleanup();
    return nullptr;
}

// The cross-thread path only posts a request; the sink, window and registration stay live until
// the creating thread acts on it.
void PowerEventStreamHandler::Cleanup() {
    if (platform.CurrentThreadId() != creatingThreadId) {
        platform.Log("不在主线程，切换到主线程清理");
        if (!platform.PostCleanupToActiveWindow(this)) {
            platform.Log("无法获取活动窗口，无法切换线程");
        }
        return;
    }
    // Exceptions are logged and swallowed because Cleanup also runs from the destructor.
    try {
        CleanupOnCreatingThread();
    } catch (const std::exception& e) {
        char text[256];
        std::snprintf(text, sizeof text, "清理过程中发生C++异常: %s", e.what());
        platform.Log(text);
    } catch (...) {
        platform.Log("清理过程中发生未知异常");
    }
}

void PowerEventStreamHandler::CleanupOnCreatingThread() {
    platform.Log("开始清理资源");
    std::lock_guard lock(mutex);
    // The sink is dropped first, so a broadcast that takes the lock afterwards is ignored.
    eventSink.reset();
    platform.Log("事件接收器已重置");
    if (messageWindow) {
        // The handler pointer is cleared before destruction, so messages arriving while the window
        // is destroyed do not reach this object.
        platform.SetWindowHandler(messageWindow, nullptr);
        platform.Log("已清除窗口用户数据");
        platform.Log("销毁窗口");
        uint32_t error = 0;
        // Destruction is skipped if the window is already gone, but the notification is still
        // unregistered.
        if (platform.IsWindow(messageWindow)) {
            if (platform.DestroyWindow(messageWindow, &error)) {
                platform.Log("窗口销毁成功");
            } else {
                platform.Log(WithNumber("销毁窗口失败，错误代码: %lu", error));
                char text[512];
                std::snprintf(text, sizeof text, "详细错误: %s", platform.ErrorText(error).c_str());
                platform.Log(text);
            }
        }
        platform.Log("注销电源通知");
        if (platform.UnregisterSuspendResume(powerNotification, &error)) {
            platform.Log("成功注销电源通知");
        } else {
            platform.Log(WithNumber("注销电源通知失败，错误代码: %lu", error));
        }
        messageWindow = nullptr;
        powerNotification = nullptr;
    }
    // A fixed 50 ms pause ends every cleanup, even one that found no window.
    platform.SleepMs(50);
    platform.Log("资源清理完成");
}

void PowerEventStreamHandler::HandlePowerBroadcast(uint64_t wparam) {
    std::lock_guard lock(mutex);
    // Broadcasts that arrive after cancel, when no sink is held, are only logged.
    if (!eventSink) {
        platform.Log("事件接收器为空，忽略事件");
        return;
    }
    const PowerBroadcastAction action = ClassifyPowerBroadcast(wparam);
    platform.Log(action.log);
    if (action.event) {
        eventSink->Success(flutter::EncodableValue(*action.event));
    }
}

}  // namespace corvel
