// tarvoctl: the command-line client of the tunnel service's control channel.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/ipc/message.h"
#include "service/ipc/secure_zero.h"
#include "tarvo/platform/control_channel.h"
#include "tools/tarvoctl/commands.h"

namespace {

using namespace tarvo;

constexpr int kExitServiceError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;

int transportError(const char* what, uint32_t error) {
    std::fprintf(stderr, "tarvoctl: %s failed err=%u\n", what, error);
    return kExitTransport;
}

bool readMessage(platform::ChannelClient& client, uint32_t timeoutMs, tunnel::Message& out,
                 uint32_t& error) {
    uint8_t header[tunnel::kFrameHeaderSize];
    if (!client.readExact(header, sizeof header, timeoutMs, error)) {
        return false;
    }
    const uint32_t length = tunnel::decodeFrameLength(header);
    if (length == 0 || length > tunnel::kMaxFramePayload) {
        error = 0;
        return false;
    }
    std::vector<uint8_t> payload(length);
    if (!client.readExact(payload.data(), payload.size(), timeoutMs, error)) {
        return false;
    }
    error = 0;
    return tunnel::decodeMessage(payload, out);
}

int run(const std::vector<std::string>& args) {
    std::string error;
    auto cmd = ctl::parseCommand(args, error);
    if (!cmd) {
        std::fprintf(stderr, "tarvoctl: %s\n%s", error.c_str(), ctl::usage().c_str());
        return kExitUsage;
    }
    if (!cmd->keyFile.empty()) {
        std::ifstream in(cmd->keyFile, std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "tarvoctl: cannot read %s\n", cmd->keyFile.c_str());
            return kExitUsage;
        }
        const bool loaded = ctl::loadPrivateKey(contents, cmd->request.blob, error);
        tunnel::secureZero(contents);
        if (!loaded) {
            std::fprintf(stderr, "tarvoctl: %s\n", error.c_str());
            return kExitUsage;
        }
    }

    uint32_t code = 0;
    std::string detail;
    auto client = platform::connectChannel(cmd->options.address, code, detail);
    if (!client) {
        std::fprintf(stderr, "tarvoctl: cannot connect: %s (err=%u)\n", detail.c_str(), code);
        return kExitTransport;
    }

    tunnel::Message message;
    if (cmd->watch) {
        while (readMessage(*client, kWaitForever, message, code)) {
            std::fputs(ctl::formatMessage(message, cmd->options.json, true).c_str(), stdout);
            std::fflush(stdout);
        }
        return code == 109 ? 0 : transportError("read", code);
    }

    std::vector<uint8_t> frame = tunnel::encodeFrame(cmd->request);
    tunnel::secureZero(cmd->request.blob);
    const bool sent = client->writeAll(frame.data(), frame.size(), code);
    tunnel::secureZero(frame);
    if (!sent) {
        return transportError("write", code);
    }
    // Events may arrive before the response; only the response answers this request.
    do {
        if (!readMessage(*client, cmd->options.timeoutMs, message, code)) {
            return transportError(
                code == platform::kErrorTimeout ? "waiting for the response" : "read", code);
        }
    } while (message.type != "response");

    std::fputs(ctl::formatMessage(message, cmd->options.json, false).c_str(), stdout);
    if (tunnel::getField(message, "ok") != "1") {
        std::fprintf(stderr, "%s\n", tunnel::getField(message, "error").c_str());
        return kExitServiceError;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
