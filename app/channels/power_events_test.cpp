/*
 * Tests the power_events handler without a desktop. FakePowerPlatform records every system call
 * and log line and can be told which step should fail. Stream drives the handler through OnListen,
 * OnCancel and broadcasts delivered the way the window procedure would deliver them. The checks
 * compare exact call and log sequences, so reordering steps in the handler changes these
 * expectations.
 */
#include "app/channels/power_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channels/device_test_support.h"

namespace corvel {
namespace {

// Covers the four known kinds and unknown values, one of which needs all 64 bits; all print in
// uppercase hex.
TEST(PowerBroadcastTest, EventsAndLogTexts) {
    struct Case {
        uint64_t wparam;
        const char* log;
        const char* event;
    };
    const Case cases[] = {
        {4, "检测到系统睡眠事件", "sleep"},
        {6, "检测到系统关键唤醒事件", "resume"},
        {7, "检测到系统手动唤醒事件", "resume"},
        {18, "检测到系统自动唤醒事件", "resume"},
        {0x8013, "收到未知电源事件: 0x8013", nullptr},  // PBT_POWERSETTINGCHANGE
        {0xA, "收到未知电源事件: 0xA", nullptr},
        {0x1234567890ABCDEFull, "收到未知电源事件: 0x1234567890ABCDEF", nullptr},
    };
    for (const Case& c : cases) {
        const PowerBroadcastAction action = ClassifyPowerBroadcast(c.wparam);
        EXPECT_EQ(action.log, c.log);
        EXPECT_EQ(action.event.has_value(), c.event != nullptr) << c.log;
        if (c.event) {
            EXPECT_EQ(*action.event, c.event);
        }
    }
}

TEST(PowerBroadcastTest, LogLineLayout) {
    EXPECT_EQ(FormatPowerLogLine({2026, 3, 7, 9, 5, 4, 7}, "开始清理资源"),
              "2026-03-07 09:05:04.007 [INFO] [POWER] 开始清理资源");
    // A three-digit year is padded to four digits.
    EXPECT_EQ(FormatPowerLogLine({987, 12, 31, 23, 59, 59, 999}, "x"),
              "0987-12-31 23:59:59.999 [INFO] [POWER] x");
}

// A scripted system: every call is recorded in `calls`, logs in `logs`.
class FakePowerPlatform : public PowerPlatform {
  public:
    // Returned as the current thread; changing it after construction makes later calls look as if
    // they come from another thread.
    uint32_t thread = 1;
    bool classRegistered = false;
    // Each flag makes the matching call fail.
    bool failClass = false, failWindow = false, failRegister = false, failDestroy = false,
         failUnregister = false, hasActiveWindow = true;
    // Live windows: IsWindow is true while this is positive, and a successful DestroyWindow
    // decrements it.
    int windows = 0;
    std::vector<std::string> logs;
    std::vector<std::string> calls;
    // Mirrors the window's user data, which Broadcast reads.
    PowerEventStreamHandler* windowHandler = nullptr;

    uint32_t CurrentThreadId() override { return thread; }
    void Log(std::string_view message) override { logs.emplace_back(message); }
    bool WindowClassRegistered() override { return classRegistered; }
    bool RegisterWindowClass(uint32_t* error) override {
        calls.push_back("register-class");
        *error = 1410;
        classRegistered = !failClass;
        return classRegistered;
    }
    void* CreateMessageWindow(uint32_t* error) override {
        calls.push_back("create-window");
        *error = 1406;
        if (failWindow)
            return nullptr;
        ++windows;
        return reinterpret_cast<void*>(0x100);
    }
    void SetWindowHandler(void*, PowerEventStreamHandler* handler) override {
        calls.push_back(handler ? "set-handler" : "clear-handler");
        windowHandler = handler;
    }
    void* RegisterSuspendResume(void*, uint32_t* error) override {
        calls.push_back("register-notification");
        *error = 4294967295u;
        return failRegister ? nullptr : reinterpret_cast<void*>(0x200);
    }
    bool IsWindow(void*) override { return windows > 0; }
    bool DestroyWindow(void*, uint32_t* error) override {
        calls.push_back("destroy-window");
        *error = 5;
        if (failDestroy)
            return false;
        --windows;
        return true;
    }
    std::string ErrorText(uint32_t error) override { return "text of " + std::to_string(error); }
    bool UnregisterSuspendResume(void* registration, uint32_t* error) override {
        // Marks a null registration, which the handler passes after a failed notification
        // registration.
        calls.push_back(registration ? "unregister-notification" : "unregister-null");
        *error = 6;
        return registration && !failUnregister;
    }
    bool PostCleanupToActiveWindow(PowerEventStreamHandler*) override {
        calls.push_back("post-cleanup");
        return hasActiveWindow;
    }
    void SleepMs(uint32_t ms) override { calls.push_back("sleep " + std::to_string(ms)); }
};

// Drives the handler as the event channel does.
struct Stream {
    FakePowerPlatform platform;
    std::unique_ptr<PowerEventStreamHandler> handler =
        std::make_unique<PowerEventStreamHandler>(platform);
    std::vector<std::string> events;

    void Listen() {
        EXPECT_EQ(handler->OnListen(nullptr, std::make_unique<devicetest::RecordingSink>(events)),
                  nullptr);
    }
    void Cancel() { EXPECT_EQ(handler->OnCancel(nullptr), nullptr); }
    // As the message window's procedure hands a notification over.
    void Broadcast(uint64_t wparam) {
        if (platform.windowHandler) {
            platform.windowHandler->HandlePowerBroadcast(wparam);
        } else {
            platform.Log(kPowerBroadcastWithoutHandler);
        }
    }
};

TEST(PowerEventStreamTest, ListenSleepResumeCancel) {
    Stream s;
    s.Listen();
    s.Broadcast(4);
    s.Broadcast(18);
    s.Broadcast(7);
    s.Broadcast(0x8013);
    s.Cancel();
    // Cancel has cleared the window's handler, so this broadcast is only logged.
    s.Broadcast(4);  // after cancel nothing reaches the UI
    EXPECT_EQ(s.events, (std::vector<std::string>{"\"sleep\"", "\"resume\"", "\"resume\""}));
    // Order matters: the handler is set before notifications are registered and cleared before the
    // window is destroyed; unregistering follows destruction, and the sleep comes last.
    EXPECT_EQ(s.platform.calls,
              (std::vector<std::string>{"register-class", "create-window", "set-handler",
                                        "register-notification", "clear-handler", "destroy-window",
                                        "unregister-notification", "sleep 50"}));
    EXPECT_EQ(
        s.platform.logs,
        (std::vector<std::string>{
            "PowerEventStreamHandler 构造函数", "OnListenInternal: 开始监听", "窗口类注册成功",
            "消息窗口创建成功", "成功注册电源通知", "检测到系统睡眠事件", "检测到系统自动唤醒事件",
            "检测到系统手动唤醒事件", "收到未知电源事件: 0x8013", "OnCancelInternal: 取消监听",
            "开始清理资源", "事件接收器已重置", "已清除窗口用户数据", "销毁窗口", "窗口销毁成功",
            "注销电源通知", "成功注销电源通知", "资源清理完成",
            "WM_POWERBROADCAST: handler is null, ignoring event"}));

    // A second listen registers the class no more and gets a new window.
    s.platform.calls.clear();
    s.Listen();
    s.Broadcast(6);
    EXPECT_EQ(s.events.back(), "\"resume\"");
    // The class is already marked as registered, so the first call is window creation.
    EXPECT_EQ(s.platform.calls.front(), "create-window");
}

// Each failure stops the listen at its step. A class or window failure surfaces as
// CREATE_WINDOW_FAILED; a notification failure surfaces as REGISTER_FAILED with the error number.
TEST(PowerEventStreamTest, FailuresReachTheStreamAndTheLog) {
    struct Case {
        const char* what;
        bool failClass, failWindow, failRegister;
        std::vector<std::string> events;
        std::vector<std::string> logsAfterListen;
    };
    const Case cases[] = {
        {"class",
         true,
         false,
         false,
         {"error CREATE_WINDOW_FAILED 无法创建消息窗口"},
         {"注册窗口类失败，错误代码: 1410", "创建消息窗口失败"}},
        {"window",
         false,
         true,
         false,
         {"error CREATE_WINDOW_FAILED 无法创建消息窗口"},
         {"窗口类注册成功", "创建窗口失败，错误代码: 1406", "创建消息窗口失败"}},
        {"notification",
         false,
         false,
         true,
         {"error REGISTER_FAILED 注册电源通知失败，错误代码: 4294967295"},
         {"窗口类注册成功", "消息窗口创建成功", "注册电源通知失败，错误代码: 4294967295"}},
    };
    for (const Case& c : cases) {
        Stream s;
        s.platform.failClass = c.failClass;
        s.platform.failWindow = c.failWindow;
        s.platform.failRegister = c.failRegister;
        s.Listen();
        EXPECT_EQ(s.events, c.events) << c.what;
        // Skips the constructor and OnListenInternal lines, which every case shares.
        const std::vector<std::string> logs(s.platform.logs.begin() + 2, s.platform.logs.end());
        EXPECT_EQ(logs, c.logsAfterListen) << c.what;
    }
}

// A failed destroy and a failed unregister are logged with their numbers, every later step still
// runs, and the completion line still ends the cleanup.
TEST(PowerEventStreamTest, TeardownFailuresAreOnlyLogged) {
    Stream s;
    s.platform.failDestroy = true;
    s.platform.failUnregister = true;
    s.Listen();
    s.platform.logs.clear();
    s.Cancel();
    EXPECT_EQ(s.platform.logs, (std::vector<std::string>{
                                   "OnCancelInternal: 取消监听", "开始清理资源", "事件接收器已重置",
                                   "已清除窗口用户数据", "销毁窗口", "销毁窗口失败，错误代码: 5",
                                   "详细错误: text of 5", "注销电源通知",
                                   "注销电源通知失败，错误代码: 6", "资源清理完成"}));
}

// Destroying the handler after a listen runs the full cleanup on the creating thread, so the
// window count returns to zero.
TEST(PowerEventStreamTest, DestructionCleansUp) {
    Stream s;
    s.Listen();
    s.platform.calls.clear();
    s.handler.reset();
    EXPECT_EQ(s.platform.windows, 0);
    EXPECT_EQ(s.platform.logs.back(), "资源清理完成");
    EXPECT_EQ(s.platform.calls[0], "clear-handler");
}

// From thread 2, cancel only posts, whether or not an active window exists. The window still
// points at the handler, so a broadcast still reaches the sink.
TEST(PowerEventStreamTest, OtherThreadOnlyAsksTheCreatingThread) {
    for (const bool active : {true, false}) {
        Stream s;
        s.Listen();
        s.platform.thread = 2;
        s.platform.hasActiveWindow = active;
        s.platform.logs.clear();
        s.platform.calls.clear();
        s.Cancel();
        EXPECT_EQ(s.platform.calls, (std::vector<std::string>{"post-cleanup"}));
        std::vector<std::string> expected{"OnCancelInternal: 取消监听",
                                          "不在主线程，切换到主线程清理"};
        if (!active)
            expected.push_back("无法获取活动窗口，无法切换线程");
        EXPECT_EQ(s.platform.logs, expected);
        s.Broadcast(4);
        EXPECT_EQ(s.events, (std::vector<std::string>{"\"sleep\""}));

        // Destroyed there, the window must not keep pointing at the freed handler.
        s.handler.reset();
        EXPECT_EQ(s.platform.windowHandler, nullptr);
        s.Broadcast(4);
        EXPECT_EQ(s.platform.logs.back(), kPowerBroadcastWithoutHandler);
    }
}

}  // namespace
}  // namespace corvel
