// tarvoctl: the command-line client of the tunnel service's control channel.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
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
constexpr uint32_t kEndOfStream = 109;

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

void print(const tunnel::Message& message, const ctl::Options& options, bool oneLine) {
    std::fputs(ctl::formatMessage(message, options.json, oneLine).c_str(), stdout);
    std::fflush(stdout);
}

// Reads the private key file into the request's blob.
bool loadKey(ctl::Command& cmd) {
    if (cmd.keyFile.empty()) {
        return true;
    }
    std::ifstream in(cmd.keyFile, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tarvoctl: cannot read %s\n", cmd.keyFile.c_str());
        return false;
    }
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const bool loaded = ctl::loadPrivateKey(contents, cmd.request.blob, error);
    tunnel::secureZero(contents);
    if (!loaded) {
        std::fprintf(stderr, "tarvoctl: %s\n", error.c_str());
    }
    return loaded;
}

// Sends one request and reads up to its response; events that come first are printed as they
// arrive, or held in `held` when given. Returns 0 with the response, or the exit code of a
// transport failure (already reported).
int request(platform::ChannelClient& client, tunnel::Message& message, const ctl::Options& options,
            std::deque<tunnel::Message>* held, tunnel::Message& response) {
    std::vector<uint8_t> frame = tunnel::encodeFrame(message);
    tunnel::secureZero(message.blob);
    uint32_t code = 0;
    const bool sent = client.writeAll(frame.data(), frame.size(), code);
    tunnel::secureZero(frame);
    // A server that turns a client away answers first and hangs up, so the write may fail
    // with the answer already waiting.
    uint32_t ignored = 0;
    if (!sent &&
        !(readMessage(client, std::min<uint32_t>(options.timeoutMs, 1000), response, ignored) &&
          response.type == "response")) {
        return transportError("write", code);
    }
    while (sent) {
        if (!readMessage(client, options.timeoutMs, response, code)) {
            return transportError(
                code == platform::kErrorTimeout ? "waiting for the response" : "read", code);
        }
        if (response.type == "response") {
            break;
        }
        if (held != nullptr) {
            held->push_back(response);
        } else {
            print(response, options, true);
        }
    }
    return 0;
}

// The exit code of a response: 0 on ok=1, otherwise 1 with the error code on stderr.
int verdict(const tunnel::Message& response) {
    if (tunnel::getField(response, "ok") != "1") {
        std::fprintf(stderr, "%s\n", ctl::forTerminal(tunnel::getField(response, "error")).c_str());
        return kExitServiceError;
    }
    return 0;
}

// Sends one request and prints its response. Events that come first are printed as they
// arrive, or held in `held` when given (a session prints them at its next wait, so its output
// does not depend on which of the server's two writers was first). Returns the exit code.
int exchange(platform::ChannelClient& client, ctl::Command& cmd, bool oneLine,
             std::deque<tunnel::Message>* held) {
    tunnel::Message response;
    if (const int rc = request(client, cmd.request, cmd.options, held, response); rc != 0) {
        return rc;
    }
    print(response, cmd.options, oneLine);
    return verdict(response);
}

bool isStateChange(const tunnel::Message& message, const std::string& state) {
    return message.type == "stateChanged" && tunnel::getField(message, "state") == state;
}

// Prints the held events, then what arrives, until a stateChanged to `state`.
int waitForState(platform::ChannelClient& client, const std::string& state, uint32_t timeoutMs,
                 const ctl::Options& options, std::deque<tunnel::Message>& held) {
    while (!held.empty()) {
        const tunnel::Message message = std::move(held.front());
        held.pop_front();
        print(message, options, true);
        if (isStateChange(message, state)) {
            return 0;
        }
    }
    tunnel::Message message;
    uint32_t code = 0;
    for (;;) {
        if (!readMessage(client, timeoutMs, message, code)) {
            return transportError(("waiting for state " + state).c_str(), code);
        }
        print(message, options, true);
        if (isStateChange(message, state)) {
            return 0;
        }
    }
}

int runSession(platform::ChannelClient& client, const ctl::Options& options) {
    int result = 0;
    std::deque<tunnel::Message> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto words = ctl::splitSessionLine(line);
        if (!words) {
            continue;
        }
        std::string error;
        if ((*words)[0] == "wait") {
            const auto wait = ctl::parseSessionWait(*words, options.timeoutMs, error);
            if (!wait) {
                std::fprintf(stderr, "tarvoctl: %s: %s\n", ctl::forTerminal(line).c_str(),
                             error.c_str());
                return kExitUsage;
            }
            if (const int rc = waitForState(client, wait->state, wait->timeoutMs, options, held);
                rc != 0) {
                return rc;
            }
            continue;
        }
        auto cmd = ctl::parseCommand(*words, error);
        if (!cmd || cmd->watch || cmd->session || cmd->status || cmd->help || cmd->version) {
            std::fprintf(stderr, "tarvoctl: %s: %s\n", ctl::forTerminal(line).c_str(),
                         cmd ? "not available in a session" : ctl::forTerminal(error).c_str());
            return kExitUsage;
        }
        cmd->options = options;
        if (!loadKey(*cmd)) {
            return kExitUsage;
        }
        const int rc = exchange(client, *cmd, true, &held);
        if (rc == kExitTransport) {
            return rc;
        }
        result = rc != 0 ? rc : result;
    }
    for (const auto& message : held) {
        print(message, options, true);
    }
    return result;
}

// Prints the events, and with --stats a line of rates a second. Over the observer endpoint it
// asks to watch first; the control channel sends its events unasked.
int runWatch(platform::ChannelClient& client, ctl::Command& cmd) {
    const ctl::Options& options = cmd.options;
    tunnel::Message message;
    if (cmd.observer) {
        if (const int rc = request(client, cmd.request, options, nullptr, message); rc != 0) {
            return rc;
        }
        if (const int rc = verdict(message); rc != 0) {
            return rc;
        }
    }
    using Clock = std::chrono::steady_clock;
    tunnel::Message statsRequest{"getStats", {}, {}};
    tunnel::Message previous;
    Clock::time_point previousAt;
    Clock::time_point nextAsk = Clock::now();
    uint32_t code = 0;
    for (;;) {
        uint32_t wait = kWaitForever;
        if (cmd.stats) {
            const auto now = Clock::now();
            if (now >= nextAsk) {
                const std::vector<uint8_t> frame = tunnel::encodeFrame(statsRequest);
                if (!client.writeAll(frame.data(), frame.size(), code)) {
                    return transportError("write", code);
                }
                nextAsk += std::chrono::seconds(1);
                continue;
            }
            wait = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(nextAsk - now).count() + 1);
        }
        if (!readMessage(client, wait, message, code)) {
            if (cmd.stats && code == platform::kErrorTimeout) {
                continue;
            }
            return code == kEndOfStream ? 0 : transportError("read", code);
        }
        if (message.type != "response") {
            print(message, options, true);
            continue;
        }
        // A getStats answer: the rates since the one before.
        const auto at = Clock::now();
        if (!previous.type.empty()) {
            const double seconds = std::chrono::duration<double>(at - previousAt).count();
            std::fputs(ctl::formatRates(previous, message, seconds, options.json).c_str(), stdout);
            std::fflush(stdout);
        }
        previous = message;
        previousAt = at;
    }
}

int runStatus(platform::ChannelClient& client, ctl::Command& cmd) {
    tunnel::Message state;
    tunnel::Message stats;
    tunnel::Message statsRequest{"getStats", {}, {}};
    for (auto [ask, answer] : {std::pair{&cmd.request, &state}, std::pair{&statsRequest, &stats}}) {
        if (const int rc = request(client, *ask, cmd.options, nullptr, *answer); rc != 0) {
            return rc;
        }
        if (const int rc = verdict(*answer); rc != 0) {
            return rc;
        }
    }
    std::fputs(ctl::formatStatus(state, stats, cmd.options.json).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int run(const std::vector<std::string>& args) {
    std::string error;
    auto cmd = ctl::parseCommand(args, error);
    if (!cmd) {
        std::fprintf(stderr, "tarvoctl: %s\n%s", ctl::forTerminal(error).c_str(),
                     ctl::usage().c_str());
        return kExitUsage;
    }
    if (cmd->help) {
        std::fputs(cmd->helpText.c_str(), stdout);
        return 0;
    }
    if (cmd->version) {
        std::fputs(ctl::versionLine().c_str(), stdout);
        return 0;
    }
    if (!loadKey(*cmd)) {
        return kExitUsage;
    }
    uint32_t code = 0;
    std::string detail;
    std::string address = cmd->options.address;
    if (address.empty() && cmd->observer) {
        address = platform::defaultObserverAddress();
    }
    auto client = platform::connectChannel(address, code, detail);
    // The observer endpoint is busy only for the moment between two of its instances (a named
    // pipe); past its limit it answers.
    for (int i = 0; i < 50 && !client && cmd->observer && code == platform::kErrorPipeBusy; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client = platform::connectChannel(address, code, detail);
    }
    if (!client) {
        std::fprintf(stderr, "tarvoctl: cannot connect: %s (err=%u)\n", detail.c_str(), code);
        return kExitTransport;
    }
    if (cmd->session) {
        return runSession(*client, cmd->options);
    }
    if (cmd->watch) {
        return runWatch(*client, *cmd);
    }
    if (cmd->status) {
        return runStatus(*client, *cmd);
    }
    return exchange(*client, *cmd, false, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
