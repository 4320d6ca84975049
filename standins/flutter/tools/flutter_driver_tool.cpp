// flutter-driver: the command-line side of the UI engine stand-in's test driver. It encodes
// values and method calls in the standard codec, decodes what the driver log shows, and can
// invoke a method through a running engine's command file and wait for the reply.

#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/hex.h"
#include "tools/value_text.h"

namespace {

using flutter::EncodableValue;
using tarvo::flutter_standin::formatValue;
using tarvo::flutter_standin::fromHex;
using tarvo::flutter_standin::parseValue;
using tarvo::flutter_standin::toHex;

// Prints the command summary to stderr and returns 2, the exit status for an unknown command or a
// wrong number of arguments.
int usage() {
    std::cerr <<
        R"(usage: flutter-driver COMMAND ...
  encode VALUE                  hex of VALUE in the standard message codec
  decode HEX                    VALUE from its hex
  call METHOD [ARGS]            hex of a method call (ARGS defaults to null)
  decode-call HEX               METHOD ARGS
  decode-reply HEX              success VALUE | error CODE MESSAGE DETAILS | not-implemented
  decode-event HEX              as decode-reply; empty is end-of-stream
  invoke [--timeout S] COMMANDS LOG CHANNEL METHOD [ARGS]
                                appends a call to the engine's command file, waits for its
                                reply in the log and prints it decoded (exit 3 on timeout)
  wait [--timeout S] [--after N] LOG PREFIX
                                prints the first log line (after line N) that starts with
                                PREFIX (exit 3 on timeout)
VALUE: null true false 5 5L 1.5 "text" bytes:0a0b i32[..] i64[..] f32[..] f64[..] [..] {k: v}
)";
    return 2;
}

// Parses a VALUE argument with parseValue. On failure it prints the parser's message with its
// offset and returns nullopt, and the caller then exits with status 1.
std::optional<EncodableValue> valueArgument(const char* text) {
    std::string error;
    auto value = parseValue(text, &error);
    if (!value) {
        std::cerr << "flutter-driver: " << error << "\n";
    }
    return value;
}

// Decodes a HEX argument through fromHex and reports the text that failed; on nullopt the caller
// exits with status 1.
std::optional<std::vector<uint8_t>> hexArgument(const char* text) {
    auto bytes = fromHex(text);
    if (!bytes) {
        std::cerr << "flutter-driver: not hex: " << text << "\n";
    }
    return bytes;
}

// Builds a MethodCall from a copy of the arguments and encodes it with the standard method codec.
// The same bytes serve the call command and the call lines that invoke writes.
std::vector<uint8_t> encodeCall(const std::string& method, const EncodableValue& arguments) {
    flutter::MethodCall<EncodableValue> call(method, std::make_unique<EncodableValue>(arguments));
    return *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
}

// The text of a reply envelope; nullopt when malformed.
std::optional<std::string> describeReply(const std::vector<uint8_t>& bytes, bool event) {
    // An empty envelope carries no result, so it reads as not-implemented for a reply and as
    // end-of-stream for an event.
    if (bytes.empty()) {
        return std::string(event ? "end-of-stream" : "not-implemented");
    }
    std::string out;
    // Whichever callback the envelope selects sets out. The error code and message are quoted like
    // strings, so the smoke host's fail reply prints as error "E_SMOKE" "asked to fail" 42L.
    flutter::MethodResultFunctions<EncodableValue> result(
        [&](const EncodableValue* value) {
            out = "success " + formatValue(value ? *value : EncodableValue());
        },
        [&](const std::string& code, const std::string& message, const EncodableValue* details) {
            out = "error " + formatValue(EncodableValue(code)) + " " +
                  formatValue(EncodableValue(message)) + " " +
                  formatValue(details ? *details : EncodableValue());
        },
        [&] { out = "not-implemented"; });
    // A false return means the bytes are not a valid envelope; the caller then prints malformed.
    if (!flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(
            bytes.data(), bytes.size(), &result)) {
        return std::nullopt;
    }
    return out;
}

// Waits for a log line starting with `prefix`, skipping the first `after` lines.
std::optional<std::string> waitForLine(const std::string& log, const std::string& prefix,
                                       double timeoutSeconds, long after) {
    // The timeout is in seconds and may be fractional; for example, 0.5 gives a deadline 500 ms
    // away.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    while (true) {
        // The log is reopened on every pass, so lines the engine appended since the last pass are
        // seen; line counting starts over each time.
        std::ifstream in(log);
        std::string line;
        long number = 0;
        while (std::getline(in, line)) {
            // A line still being written has no newline yet.
            if (in.eof()) {
                break;
            }
            // Only complete lines are numbered. With after set to 3, the fourth line is the first
            // one compared against prefix.
            if (++number > after && line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        // The deadline is checked only after a full pass, so even a zero timeout scans the log
        // once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // Polls every 20 ms between passes until a match or the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    // args holds only the words after the command name.
    std::vector<const char*> args(argv + 2, argv + argc);
    double timeout = 10;
    long after = 0;
    // Leading --timeout and --after pairs are stripped for any command, in any order, and the last
    // one given wins; the argument counts checked below apply to what remains. A non-numeric value
    // reads as 0 through atof or atol.
    while (args.size() >= 2 &&
           (std::string(args[0]) == "--timeout" || std::string(args[0]) == "--after")) {
        if (std::string(args[0]) == "--timeout") {
            timeout = std::atof(args[1]);
        } else {
            after = std::atol(args[1]);
        }
        args.erase(args.begin(), args.begin() + 2);
    }

    if (command == "encode" && args.size() == 1) {
        auto value = valueArgument(args[0]);
        if (!value)
            return 1;
        std::cout << toHex(*flutter::StandardMessageCodec::GetInstance().EncodeMessage(*value))
                  << "\n";
        return 0;
    }
    if (command == "decode" && args.size() == 1) {
        auto bytes = hexArgument(args[0]);
        if (!bytes)
            return 1;
        auto value = flutter::StandardMessageCodec::GetInstance().DecodeMessage(*bytes);
        if (!value) {
            std::cout << "malformed\n";
            return 1;
        }
        std::cout << formatValue(*value) << "\n";
        return 0;
    }
    if (command == "call" && (args.size() == 1 || args.size() == 2)) {
        // Without ARGS the call carries null arguments; for example, call ping gives the hex of
        // method ping with null.
        auto arguments = args.size() == 2 ? valueArgument(args[1]) : EncodableValue();
        if (!arguments)
            return 1;
        std::cout << toHex(encodeCall(args[0], *arguments)) << "\n";
        return 0;
    }
    if (command == "decode-call" && args.size() == 1) {
        auto bytes = hexArgument(args[0]);
        if (!bytes)
            return 1;
        auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(*bytes);
        if (!call) {
            std::cout << "malformed\n";
            return 1;
        }
        // Prints the method name, then its arguments in the VALUE notation.
        std::cout << call->method_name() << " " << formatValue(*call->arguments()) << "\n";
        return 0;
    }
    if ((command == "decode-reply" || command == "decode-event") && args.size() <= 1) {
        // With no HEX argument the bytes are empty, which describeReply treats as an empty
        // envelope.
        auto bytes = args.empty() ? std::vector<uint8_t>() : hexArgument(args[0]);
        if (!bytes)
            return 1;
        auto text = describeReply(*bytes, command == "decode-event");
        std::cout << (text ? *text : "malformed") << "\n";
        return text ? 0 : 1;
    }
    if (command == "invoke" && (args.size() == 4 || args.size() == 5)) {
        auto arguments = args.size() == 5 ? valueArgument(args[4]) : EncodableValue();
        if (!arguments)
            return 1;
        // The id joins the process id, a steady-clock tick count and a per-process counter, so
        // each invocation waits for its own reply line.
        static int counter = 0;
        std::string id =
            std::to_string(getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(++counter);
        {
            // Appends one line, call ID CHANNEL HEX, to the engine's command file. The file is
            // closed at the end of this block, before the wait begins, and the stream check
            // catches a failed open or write.
            std::ofstream out(args[0], std::ios::app);
            out << "call " << id << " " << args[2] << " " << toHex(encodeCall(args[3], *arguments))
                << "\n";
            if (!out) {
                std::cerr << "flutter-driver: cannot append to " << args[0] << "\n";
                return 1;
            }
        }
        // Searches from the first line, because the id is unique. Only a line that starts with
        // reply, the id and a space matches, and a timeout gives exit status 3.
        auto line = waitForLine(args[1], "reply " + id + " ", timeout, 0);
        if (!line) {
            std::cerr << "flutter-driver: no reply to " << args[3] << " on " << args[2] << "\n";
            return 3;
        }
        // The rest of the line after that prefix is the reply envelope in hex. Bad hex or a
        // malformed envelope prints malformed and exits with status 1.
        auto bytes = fromHex(line->substr(std::string("reply " + id + " ").size()));
        auto text = bytes ? describeReply(*bytes, false) : std::nullopt;
        std::cout << (text ? *text : "malformed") << "\n";
        return text ? 0 : 1;
    }
    if (command == "wait" && args.size() == 2) {
        // Only wait passes the --after count; invoke always searches from the start.
        auto line = waitForLine(args[0], args[1], timeout, after);
        if (!line) {
            std::cerr << "flutter-driver: no line starting with \"" << args[1] << "\"\n";
            return 3;
        }
        std::cout << *line << "\n";
        return 0;
    }
    // Any other command, or a wrong argument count, ends here.
    return usage();
}
