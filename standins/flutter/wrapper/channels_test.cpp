/*
 * Drives the desktop wrapper's channels through the test driver, which plays the UI side.
 * `deliver` hands encoded calls in as if from the UI, and `replyText` turns the reply bytes into a
 * short string to compare. The fixture starts an engine and records every message the host sends
 * toward the UI in `outbound_`. Tests cover method channels (each kind of answer, double or
 * dropped answers, answers from other threads), unknown channels and garbage, invocations toward
 * the UI, event channels, registrars, textures, and replies after the engine is gone. Several
 * checks capture standard error, because misuse is reported there rather than failing the call.
 */
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/flutter_engine.h>
#include <flutter/method_channel.h>
#include <flutter/method_result_functions.h>
#include <flutter/plugin_registrar.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_driver.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/value_text.h"

namespace {

using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

const flutter::StandardMethodCodec& codec() {
    return flutter::StandardMethodCodec::GetInstance();
}

// A call is encoded as its method name followed by its arguments. If none are given, the arguments
// are a null value rather than missing.
Bytes callBytes(const std::string& method, EncodableValue arguments = EncodableValue()) {
    flutter::MethodCall<EncodableValue> call(method, std::make_unique<EncodableValue>(arguments));
    return *codec().EncodeMethodCall(call);
}

// Plays the UI: delivers to a channel and keeps the reply, if one came.
std::optional<Bytes> deliver(const std::string& channel, const Bytes& message) {
    // Stays empty unless the driver invokes the reply callback before or during the call. A
    // handler that keeps its result leaves it empty here.
    std::optional<Bytes> reply;
    // The driver copies the reply through the C callback into `reply`. A false return, meaning the
    // channel could not be reached, fails the test.
    EXPECT_TRUE(TarvoFlutterDriverDeliver(
        channel.c_str(), message.data(), message.size(),
        [](const uint8_t* data, size_t size, void* user) {
            *static_cast<std::optional<Bytes>*>(user) = Bytes(data, data + size);
        },
        &reply));
    return reply;
}

// Reduces a reply to one comparable string. Absent means no reply at all. Empty bytes means no
// handler took the call. Otherwise the bytes are decoded as a success or error envelope.
std::string replyText(const std::optional<Bytes>& reply) {
    if (!reply)
        return "(no reply)";
    // The driver answers with zero bytes when no handler takes the call, which is the wire form of
    // not-implemented.
    if (reply->empty())
        return "not-implemented";
    std::string out;
    flutter::MethodResultFunctions<EncodableValue> result(
        [&](const EncodableValue* v) {
            // A success with no value is printed as `null` so that it compares like an explicit
            // null.
            out = "success " + tarvo::flutter_standin::formatValue(v ? *v : EncodableValue());
        },
        [&](const std::string& code, const std::string& message, const EncodableValue*) {
            out = "error " + code + " " + message;
        },
        nullptr);
    // Bytes that are neither a valid success nor a valid error envelope come back as `malformed`,
    // so a broken encoding cannot pass as an answer.
    if (!codec().DecodeAndProcessResponseEnvelope(reply->data(), reply->size(), &result)) {
        return "malformed";
    }
    return out;
}

struct Outbound {
    std::string channel;
    Bytes message;
};

// Each test gets a running engine and an empty record of outbound messages. The observer is
// installed after `Run` and removed before the engine goes.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        flutter::DartProject project(L"data");
        project.set_dart_entrypoint_arguments({"tarvo://open/x"});
        engine_ = std::make_unique<flutter::FlutterEngine>(project);
        ASSERT_NE(engine_->messenger(), nullptr);
        ASSERT_TRUE(engine_->Run());
        // The observer's user pointer is `outbound_`, so every message the host sends toward the
        // UI lands there in send order as channel name and bytes.
        TarvoFlutterDriverSetOutboundObserver(
            [](const char* channel, const uint8_t* message, size_t size, void* user) {
                static_cast<std::vector<Outbound>*>(user)->push_back(
                    {channel, Bytes(message, message + size)});
            },
            &outbound_);
    }
    void TearDown() override {
        // The observer holds a raw pointer into this fixture. It is detached before the engine is
        // torn down and before `outbound_` is destroyed.
        TarvoFlutterDriverSetOutboundObserver(nullptr, nullptr);
        engine_.reset();
    }

    std::unique_ptr<flutter::FlutterEngine> engine_;
    std::vector<Outbound> outbound_;
};

// One handler answers differently per method name, covering success with and without a value,
// error, not-implemented, a second answer, no answer, and an answer kept for later.
TEST_F(EngineFixture, MethodCallsReachTheHandlerAndEveryKindOfAnswerGoesBack) {
    flutter::MethodChannel<EncodableValue> channel(engine_->messenger(), "test/answers", &codec());
    // Holds a result past the handler's return. This is how the `later` case answers after
    // delivery has finished.
    std::unique_ptr<flutter::MethodResult<EncodableValue>> kept;
    channel.SetMethodCallHandler(
        [&](const flutter::MethodCall<EncodableValue>& call,
            std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
            const std::string& method = call.method_name();
            if (method == "echo") {
                result->Success(*call.arguments());
            } else if (method == "nothing") {
                result->Success();
            } else if (method == "fail") {
                result->Error("E1", "went wrong");
            } else if (method == "twice") {
                // Only the first success reaches the UI. The second is swallowed and reported on
                // standard error.
                result->Success(EncodableValue("first"));
                result->Success(EncodableValue("second"));
            } else if (method == "drop") {
                // the result goes unanswered
            } else if (method == "later") {
                // Moving the result out keeps it alive. It is answered afterwards, from another
                // thread.
                kept = std::move(result);
            } else {
                // Any unrecognised method, such as `other` below, ends up here.
                result->NotImplemented();
            }
        });

    struct Row {
        const char* method;
        EncodableValue arguments;
        const char* expected;
    };
    const Row rows[] = {
        {"echo",
         EncodableValue(flutter::EncodableMap{{EncodableValue("k"), EncodableValue(int64_t{7})}}),
         "success {\"k\": 7L}"},
        {"nothing", EncodableValue(), "success null"},
        {"fail", EncodableValue(), "error E1 went wrong"},
        {"other", EncodableValue(), "not-implemented"},
    };
    // Answered on the platform thread: nothing to report.
    ::testing::internal::CaptureStderr();
    // Each of these answers is given synchronously inside the handler on the delivering thread,
    // which is why nothing should appear on standard error.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(replyText(deliver("test/answers", callBytes(row.method, row.arguments))),
                  row.expected);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A second answer to one call is not sent, and is reported as the real wrapper does.
    ::testing::internal::CaptureStderr();
    // The reply carries the first answer, `"first"`.
    EXPECT_EQ(replyText(deliver("test/answers", callBytes("twice"))), "success \"first\"");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("answered more than once"),
              std::string::npos);

    // A result dropped unanswered: no reply at all (the UI's call never completes), and a line
    // on standard error says so.
    ::testing::internal::CaptureStderr();
    // The driver never calls the reply callback, so `replyText` sees an absent reply.
    EXPECT_EQ(replyText(deliver("test/answers", callBytes("drop"))), "(no reply)");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("dropped unanswered"),
              std::string::npos);

    // An answer from another thread, after the delivery returned.
    std::optional<Bytes> late;
    Bytes message = callBytes("later");
    // Called directly instead of through `deliver`, because the reply callback must outlive this
    // statement. `late` is filled only when `kept` is answered.
    TarvoFlutterDriverDeliver(
        "test/answers", message.data(), message.size(),
        [](const uint8_t* data, size_t size, void* user) {
            *static_cast<std::optional<Bytes>*>(user) = Bytes(data, data + size);
        },
        &late);
    // The handler stored its result without answering, so nothing has come back yet.
    EXPECT_FALSE(late);
    ASSERT_TRUE(kept);
    // From a thread other than the platform thread: it still arrives, and the misuse is
    // reported once for the channel.
    ::testing::internal::CaptureStderr();
    // The thread is joined before checking, so the reply bytes are already stored in `late`.
    std::thread([&] { kept->Success(EncodableValue(true)); }).join();
    EXPECT_EQ(replyText(late), "success true");
    late.reset();
    // A second `later` call replaces `kept` with a fresh result, which is again answered
    // off-thread.
    TarvoFlutterDriverDeliver(
        "test/answers", message.data(), message.size(),
        [](const uint8_t* data, size_t size, void* user) {
            *static_cast<std::optional<Bytes>*>(user) = Bytes(data, data + size);
        },
        &late);
    // It still arrives, so an off-thread answer is delivered, not dropped.
    std::thread([&] { kept->Success(EncodableValue(false)); }).join();
    EXPECT_EQ(replyText(late), "success false");
    const std::string reported = ::testing::internal::GetCapturedStderr();
    const std::string offThread =
        "channel 'test/answers': a reply from a thread other than the "
        "platform thread";
    EXPECT_NE(reported.find(offThread), std::string::npos) << reported;
    // The first and last match are at the same position, so across two off-thread replies the
    // report appears exactly once for this channel.
    EXPECT_EQ(reported.find(offThread), reported.rfind(offThread)) << reported;
}

// Cases where no handler takes the call: a channel with no handler, bytes that do not decode as a
// call, and a channel whose handler was removed. Each gets the empty not-implemented reply without
// reaching the handler.
TEST_F(EngineFixture, UnknownChannelsGarbageAndRemovedHandlersReplyEmpty) {
    flutter::MethodChannel<EncodableValue> channel(engine_->messenger(), "test/x", &codec());
    int calls = 0;
    channel.SetMethodCallHandler([&](const auto&, auto result) {
        ++calls;
        result->Success();
    });
    EXPECT_EQ(replyText(deliver("test/none", callBytes("m"))), "not-implemented");
    // The string claims five bytes but holds one. The call cannot be decoded, so the handler is
    // not run and `calls` stays at zero.
    EXPECT_EQ(replyText(deliver("test/x", Bytes{0x07, 0x05, 'a'})), "not-implemented");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(replyText(deliver("test/x", callBytes("m"))), "success null");
    // Clearing the handler makes the channel behave like an unknown one. `calls` stays at 1, from
    // the single good delivery.
    channel.SetMethodCallHandler(nullptr);
    EXPECT_EQ(replyText(deliver("test/x", callBytes("m"))), "not-implemented");
    EXPECT_EQ(calls, 1);
}

// Messages sent by the host toward the UI reach the observer unchanged. A result that wants an
// answer is told not-implemented, because no UI side answers.
TEST_F(EngineFixture, InvocationsTowardTheUiAreSeenAndAReplyWantedIsEmpty) {
    flutter::MethodChannel<EncodableValue> channel(engine_->messenger(), "tarvo/deep_link",
                                                   &codec());
    channel.InvokeMethod("onUri", std::make_unique<EncodableValue>("tarvo://open/a"));
    bool notImplemented = false;
    // With no UI to reply, the not-implemented callback runs before `InvokeMethod` returns. Only
    // the third callback is given; the success and error callbacks are null.
    channel.InvokeMethod("ask", nullptr,
                         std::make_unique<flutter::MethodResultFunctions<EncodableValue>>(
                             nullptr, nullptr, [&] { notImplemented = true; }));
    // One message per invocation, in order, whether or not a reply was wanted.
    ASSERT_EQ(outbound_.size(), 2u);
    EXPECT_EQ(outbound_[0].channel, "tarvo/deep_link");
    // The bytes match what `callBytes` produces, so the outbound form is the plain method-call
    // encoding.
    EXPECT_EQ(outbound_[0].message, callBytes("onUri", EncodableValue("tarvo://open/a")));
    EXPECT_EQ(outbound_[1].message, callBytes("ask"));
    EXPECT_TRUE(notImplemented);

    // Sent from another thread: still delivered, and reported.
    ::testing::internal::CaptureStderr();
    // Joined before reading the record, so the third message is already in `outbound_`.
    std::thread([&] {
        channel.InvokeMethod("onUri", std::make_unique<EncodableValue>("tarvo://open/b"));
    }).join();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(outbound_.size(), 3u);
    EXPECT_EQ(outbound_[2].message, callBytes("onUri", EncodableValue("tarvo://open/b")));
    EXPECT_NE(reported.find("channel 'tarvo/deep_link': a send from a thread other than the "
                            "platform thread"),
              std::string::npos)
        << reported;
}

// Exercises the listen and cancel calls that an event channel answers for its stream handler, and
// the envelopes that events become on the way out.
TEST_F(EngineFixture, EventChannelListenEventsAndCancel) {
    flutter::EventChannel<EncodableValue> channel(engine_->messenger(), "power_events", &codec());
    std::unique_ptr<flutter::EventSink<EncodableValue>> sink;
    int cancels = 0;
    // Listening with the argument `"refuse"` fails with code `busy`. Any other listen keeps the
    // sink so that events can be sent.
    channel.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
        [&](const EncodableValue* arguments,
            std::unique_ptr<flutter::EventSink<EncodableValue>>&& events)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            if (arguments && *arguments == EncodableValue("refuse")) {
                return std::make_unique<flutter::StreamHandlerError<EncodableValue>>("busy", "no",
                                                                                     nullptr);
            }
            sink = std::move(events);
            return nullptr;
        },
        [&](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            ++cancels;
            return nullptr;
        }));

    // Cancelling before any listen is answered by the channel itself with code `error`, so the
    // handler's cancel is not run.
    EXPECT_EQ(replyText(deliver("power_events", callBytes("cancel"))),
              "error error No active stream to cancel");
    EXPECT_EQ(replyText(deliver("power_events", callBytes("listen", EncodableValue("refuse")))),
              "error busy no");
    // A failed listen still counts as listening, so its cancel reaches the handler.
    EXPECT_EQ(replyText(deliver("power_events", callBytes("cancel"))), "success null");
    // That cancel ran the handler even though the listen before it was refused.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(replyText(deliver("power_events", callBytes("listen"))), "success null");
    ASSERT_TRUE(sink);
    // Each event goes out as an envelope on the channel: a success envelope, an error envelope,
    // and an empty message for end of stream.
    sink->Success(EncodableValue("sleep"));
    sink->Error("E", "bad");
    sink->EndOfStream();
    ASSERT_EQ(outbound_.size(), 3u);
    // `0x00` is the success tag, then the string kind `0x07` with length 5 and the bytes of
    // `sleep`.
    EXPECT_EQ(outbound_[0].message, (Bytes{0x00, 0x07, 0x05, 's', 'l', 'e', 'e', 'p'}));
    // `0x01` is the error tag, then the code `E`, the message `bad`, and `0x00` for the null
    // details.
    EXPECT_EQ(outbound_[1].message,
              (Bytes{0x01, 0x07, 0x01, 'E', 0x07, 0x03, 'b', 'a', 'd', 0x00}));
    EXPECT_TRUE(outbound_[2].message.empty());
    // A second listen ends the first stream before it starts again.
    EXPECT_EQ(replyText(deliver("power_events", callBytes("listen"))), "success null");
    // The extra cancel comes from the second listen, which ended the first stream before starting
    // again.
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(replyText(deliver("power_events", callBytes("cancel"))), "success null");
    EXPECT_EQ(cancels, 3);
    // Methods other than `listen` and `cancel` are not handled by an event channel.
    EXPECT_EQ(replyText(deliver("power_events", callBytes("resume"))), "not-implemented");
}

// The destruction handler is a captureless function with no user pointer, so its count has to live
// in a global. It is reset at the start of the test.
int destroyedRegistrars = 0;

// Registrars are cached by plugin name and are torn down with the engine. Their messenger is the
// engine's, so a channel on it is reachable by the driver.
TEST(FlutterEngine, RegistrarsAreOnePerNameAndGoWithTheEngine) {
    destroyedRegistrars = 0;
    flutter::FlutterEngine engine(flutter::DartProject(L"data"));
    FlutterDesktopPluginRegistrarRef a = engine.GetRegistrarForPlugin("NetworkUsagePlugin");
    ASSERT_NE(a, nullptr);
    // Asking again for the same name returns the same registrar, while a new name gets a new one.
    EXPECT_EQ(engine.GetRegistrarForPlugin("NetworkUsagePlugin"), a);
    EXPECT_NE(engine.GetRegistrarForPlugin("Other"), a);

    // A registrar's messenger is the engine's.
    auto* registrar =
        flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrar>(a);
    flutter::MethodChannel<EncodableValue> channel(registrar->messenger(), "network_usage",
                                                   &codec());
    channel.SetMethodCallHandler(
        [](const auto&, auto result) { result->Success(EncodableValue(int64_t{3})); });
    EXPECT_EQ(replyText(deliver("network_usage", callBytes("getNetworkUsage"))), "success 3L");

    FlutterDesktopPluginRegistrarSetDestructionHandler(
        a, [](FlutterDesktopPluginRegistrarRef) { ++destroyedRegistrars; });
    // Shutting down runs the destruction handler once for the registrar. After that, delivery
    // finds no engine and returns false.
    engine.ShutDown();
    EXPECT_EQ(destroyedRegistrars, 1);
    EXPECT_FALSE(TarvoFlutterDriverDeliver("network_usage", nullptr, 0, nullptr, nullptr));
}

// A host or plug-in built against the SDK imports the texture entry points; no texture is drawn
// here, so each refuses, and an unregistration's callback still runs (its owner frees there).
TEST(FlutterEngine, TexturesAreRefused) {
    flutter::FlutterEngine engine(flutter::DartProject(L"data"));
    // The entry points accept a null registrar and still answer.
    FlutterDesktopTextureRegistrarRef registrar = nullptr;
    // -1 is the refusal: no texture id is handed out.
    EXPECT_EQ(FlutterDesktopTextureRegistrarRegisterExternalTexture(registrar, nullptr), -1);
    EXPECT_FALSE(FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(registrar, 1));
    int released = 0;
    FlutterDesktopTextureRegistrarUnregisterExternalTexture(
        registrar, 1, [](void* user) { ++*static_cast<int*>(user); }, &released);
    EXPECT_EQ(released, 1);
    // A null callback with null user data is accepted as well.
    FlutterDesktopTextureRegistrarUnregisterExternalTexture(registrar, 1, nullptr, nullptr);
}

// A result kept past the engine's lifetime can still be answered without effect. The reply
// callback is never invoked.
TEST(FlutterEngine, AReplyAfterTheEngineIsGoneIsDropped) {
    std::unique_ptr<flutter::MethodResult<EncodableValue>> kept;
    std::optional<Bytes> reply;
    {
        flutter::FlutterEngine engine(flutter::DartProject(L"data"));
        flutter::MethodChannel<EncodableValue> channel(engine.messenger(), "c", &codec());
        // The handler stores the result unanswered, so the reply is still pending when the engine
        // is destroyed at the end of the block.
        channel.SetMethodCallHandler([&](const auto&, auto result) { kept = std::move(result); });
        Bytes message = callBytes("m");
        TarvoFlutterDriverDeliver(
            "c", message.data(), message.size(),
            [](const uint8_t* data, size_t size, void* user) {
                *static_cast<std::optional<Bytes>*>(user) = Bytes(data, data + size);
            },
            &reply);
    }
    ASSERT_TRUE(kept);
    // The engine and its channel are gone, so this answer has nowhere to go.
    kept->Success(EncodableValue("too late"));
    // The reply callback was never run, so `reply` was not written to after the engine went.
    EXPECT_FALSE(reply);
}

}  // namespace
