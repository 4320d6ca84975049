/*
 * Drives a real engine through the command file and checks what the driver writes to the log. The
 * fixture creates a fresh temporary directory with an empty command file, points the Driver
 * singleton at it in SetUp, and turns both halves off in TearDown before removing the files. Each
 * test appends command lines, polls the log with waitFor() until a marker line appears, then
 * compares the whole log, or a filtered part of it, with the expected sequence.
 */
#include "engine/driver.h"

#include <flutter/flutter_engine.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/hex.h"
#include "tools/value_text.h"

namespace {

using flutter::EncodableValue;
using tarvo::flutter_standin::Driver;
using tarvo::flutter_standin::fromHex;
using tarvo::flutter_standin::toHex;

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // getline strips each newline; a missing file yields an empty vector.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class DriverFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/flutter-driver-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        commands_ = dir_ + "/commands";
        log_ = dir_ + "/log";
        // The command file exists before configure(); even without it the reader would only find
        // nothing and retry on each poll.
        std::ofstream(commands_).flush();
        Driver::instance().configure(commands_, log_);
    }
    void TearDown() override {
        // Turning the driver off before deleting the files also closes the log, and keeps a later
        // test from reading these paths.
        Driver::instance().configure("", "");
        std::remove(commands_.c_str());
        std::remove(log_.c_str());
        rmdir(dir_.c_str());
    }

    void append(const std::string& line) {
        std::ofstream out(commands_, std::ios::app);
        // Every command ends with a newline, because the reader only runs complete lines.
        out << line << "\n";
    }

    // Waits (bounded) for a log line with this prefix; the bound only keeps a broken engine from
    // hanging the test.
    std::string waitFor(const std::string& prefix) {
        // 1000 passes of 10 ms bound the wait at about 10 seconds.
        for (int i = 0; i < 1000; ++i) {
            for (const std::string& line : readLines(log_)) {
                // rfind(prefix, 0) == 0 is a prefix test.
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    std::string dir_, commands_, log_;
};

TEST_F(DriverFixture, CommandsFromTheFileReachTheChannelsAndTheLogShowsTheRest) {
    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    flutter::DartProject project(L"data");
    project.set_dart_entrypoint_arguments({"--x", "tarvo://open/y"});
    {
        flutter::FlutterEngine engine(project);
        flutter::MethodChannel<EncodableValue> channel(engine.messenger(), "tarvo/deep_link",
                                                       &codec);
        channel.SetMethodCallHandler([&](const flutter::MethodCall<EncodableValue>& call,
                                         auto result) {
            if (call.method_name() == "startListening") {
                result->Success(EncodableValue("tarvo://open/y"));
                channel.InvokeMethod("onUri", std::make_unique<EncodableValue>("tarvo://open/z"));
            } else {
                result->NotImplemented();
            }
        });
        engine.GetRegistrarForPlugin("BitsdojoWindowPlugin");
        std::atomic<int> frames{0};  // runs on the driver's reader thread
        // Two frame commands are sent below, yet the test expects this callback to have run only
        // once.
        engine.SetNextFrameCallback([&] { ++frames; });
        ASSERT_TRUE(engine.Run());

        flutter::MethodCall<EncodableValue> start("startListening", nullptr);
        append("# a comment, then a blank line");
        append("");
        // a1 is answered and makes the handler send onUri, logged as "send"; a2 and a3 get empty
        // replies, a3 because nothing handles its channel; a4's "zz" is not hex, so the line is
        // logged as malformed.
        append("call a1 tarvo/deep_link " + toHex(*codec.EncodeMethodCall(start)));
        append("call a2 tarvo/deep_link 0705");
        append("call a3 nobody/listens " + toHex(*codec.EncodeMethodCall(start)));
        append("call a4 tarvo/deep_link zz");
        append("bogus words");
        append("frame");
        append("frame");
        append("mark done");
        // "mark done" is the last command, so waiting for it means every line before it has been
        // read.
        ASSERT_NE(waitFor("mark done"), "");
        EXPECT_EQ(frames, 1);

        EncodableValue link("tarvo://open/y");
        auto success = codec.EncodeSuccessEnvelope(&link);
        flutter::MethodCall<EncodableValue> onUri(
            "onUri", std::make_unique<EncodableValue>("tarvo://open/z"));
        const std::vector<std::string> expected = {
            "handler tarvo/deep_link",
            "registrar BitsdojoWindowPlugin",
            "ready",
            "reply a1 " + toHex(*success),
            "send tarvo/deep_link " + toHex(*codec.EncodeMethodCall(onUri)),
            "reply a2 ",
            "reply a3 ",
            "error malformed call: call a4 tarvo/deep_link zz",
            "error unknown command: bogus words",
            "frame",
            "frame",
            "mark done",
        };
        std::vector<std::string> lines = readLines(log_);
        ASSERT_FALSE(lines.empty());
        // The first line is the project the engine was made with.
        ASSERT_EQ(lines[0].rfind("engine ", 0), 0u);
        // substr(7) skips the "engine " prefix to reach the hex of the encoded project.
        auto projectBytes = fromHex(lines[0].substr(7));
        ASSERT_TRUE(projectBytes);
        auto projectCall = codec.DecodeMethodCall(*projectBytes);
        ASSERT_TRUE(projectCall);
        // The paths are built from the project directory "data" with backslash separators, and the
        // entrypoint arguments keep their order.
        EXPECT_EQ(tarvo::flutter_standin::formatValue(*projectCall->arguments()),
                  "{\"aot\": \"data\\\\app.so\", \"arguments\": [\"--x\", \"tarvo://open/y\"], "
                  "\"assets\": \"data\\\\flutter_assets\", \"entrypoint\": \"main\", "
                  "\"icu\": \"data\\\\icudtl.dat\"}");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    }
    // Leaving the scope destroys the engine, and "engine-destroyed" must be the final log line.
    EXPECT_EQ(readLines(log_).back(), "engine-destroyed");
}

TEST_F(DriverFixture, CallsWhoseResultWasDroppedAreReportedUnanswered) {
    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    std::unique_ptr<flutter::MethodResult<EncodableValue>> held;
    {
        flutter::FlutterEngine engine(flutter::DartProject(L"data"));
        flutter::MethodChannel<EncodableValue> channel(engine.messenger(), "c", &codec);
        channel.SetMethodCallHandler(
            [&](const flutter::MethodCall<EncodableValue>& call, auto result) {
                if (call.method_name() == "answer") {
                    result->Success();
                } else if (call.method_name() == "hold") {
                    held = std::move(result);
                } else if (call.method_name() == "release") {
                    // Answered late, on the UI thread as a result must be: no longer pending.
                    if (held) {
                        held->Success();
                    }
                    result->Success();
                }
                // "drop": the result goes out of scope unanswered.
            });
        ASSERT_TRUE(engine.Run());
        auto hex = [&](const char* method) {
            return toHex(
                *codec.EncodeMethodCall(flutter::MethodCall<EncodableValue>(method, nullptr)));
        };
        // d1 drops its result, a1 answers and h1 holds its result, so "pending" lists d1 then h1,
        // in call order.
        append("call d1 c " + hex("drop"));
        append("call a1 c " + hex("answer"));
        append("call h1 c " + hex("hold"));
        append("pending");
        ASSERT_NE(waitFor("pending-end"), "");
        // r1 answers h1 late, so h1's reply comes after pending-end; d2 then drops, and at engine
        // destruction stop() reports d1 and d2.
        append("call r1 c " + hex("release"));
        append("call d2 c " + hex("drop"));
        append("mark end");
        ASSERT_NE(waitFor("mark end"), "");
    }
    std::vector<std::string> lines = readLines(log_);
    std::vector<std::string> reported;
    for (const std::string& line : lines) {
        // Only reply, unanswered, pending-end and engine-destroyed lines are kept, which drops
        // handler, ready and mark lines from the comparison.
        if (line.rfind("unanswered ", 0) == 0 || line.rfind("pending-end", 0) == 0 ||
            line.rfind("reply ", 0) == 0 || line == "engine-destroyed") {
            reported.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        "reply a1 0000", "unanswered d1 c", "unanswered h1 c", "pending-end",      "reply h1 0000",
        "reply r1 0000", "unanswered d1 c", "unanswered d2 c", "engine-destroyed",
    };
    EXPECT_EQ(reported, expected);
}

}  // namespace
