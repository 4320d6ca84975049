#include "service/runtime/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tarvo/platform/sim/sim_channel.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::SimChannelEndpoint;

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    Logger logger() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            lines.push_back(text);
        };
    }
};

TEST(Runtime, RunsStartupStepsInOrderThenServesUntilStopped) {
    LogCapture log;
    SimChannelEndpoint* endpoint = nullptr;
    StartupSteps steps;
    steps.checkDnsClientService = [](const Logger& l) { l("dns check"); };
    steps.checkNetKvmDriver = [](const Logger& l) { l("netkvm check"); };
    steps.removeStaleNrptRule = [](const Logger& l) { l("nrpt clean-up"); };
    steps.hardenPrivileges = [](const Logger& l) { l("hardening"); };
    Runtime runtime(
        log.logger(), [] {},
        [&] {
            auto owned = std::make_unique<SimChannelEndpoint>();
            endpoint = owned.get();
            return owned;
        },
        steps);
    ASSERT_TRUE(runtime.start());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"dns check", "netkvm check", "nrpt clean-up",
                                                   "hardening", "runtime started"}));

    uint32_t error = 0;
    auto client = endpoint->connect(error);
    ASSERT_TRUE(client);
    client->write(encodeFrame(Message{"getState", {}, {}}));
    std::vector<uint8_t> header;
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client->read(kFrameHeaderSize, header));
    ASSERT_TRUE(client->read(decodeFrameLength(header.data()), reply));
    Message response;
    ASSERT_TRUE(decodeMessage(reply, response));
    EXPECT_EQ(response.fields,
              (decltype(response.fields){{"ok", "0"}, {"error", "notImplemented"}}));

    runtime.stop();
    EXPECT_TRUE(client->waitClosedByServer(0));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.lines.back(), "runtime stopped");
}

}  // namespace
}  // namespace tarvo::tunnel
