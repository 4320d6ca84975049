#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ipc/message.h"

namespace tarvo::ctl {

struct Options {
    bool json = false;
    uint32_t timeoutMs = 5000;
    std::string address;   // empty: the default address of the endpoint the command uses
    bool control = false;  // read commands over the control channel instead of the observer's
};

// What one command line asks for.
struct Command {
    Options options;
    bool version = false;  // print the version and exit; nothing is sent
    bool help = false;     // print `helpText` and succeed
    std::string helpText;
    bool observer = false;    // over the read-only observer endpoint
    bool watch = false;       // print events until the connection ends
    bool stats = false;       // watch: also the transfer rates, once a second
    bool status = false;      // the summary of getState and getStats
    bool session = false;     // commands from standard input over one connection
    tunnel::Message request;  // for every command but watch, status and session
    std::string keyFile;      // apply-wireguard: the private key, sent as the blob
};

// Parses the arguments after the program name; nullopt with a message on misuse.
std::optional<Command> parseCommand(const std::vector<std::string>& args, std::string& error);

// Reads a private key file: 44 characters of base64 (surrounding white space ignored) or 32
// raw bytes. False with a message otherwise.
bool loadPrivateKey(const std::string& contents, std::vector<uint8_t>& key, std::string& error);

// One message as text: "type" then "key=value" per field, or one JSON object. The text form
// escapes what forTerminal does; the JSON form escapes every control character and stays valid
// JSON whatever the bytes.
std::string formatMessage(const tunnel::Message& message, bool json, bool oneLine);

// Text from the service made safe to print: control characters, the line and paragraph
// separators and bytes that are not UTF-8 are written as \x{NN}, as the service's log does.
std::string forTerminal(std::string_view text);

inline constexpr uint64_t kMaxTimeoutMs = 3600000;

// Digits only (no sign, no blank), within [min, max], without overflow; false otherwise.
bool parseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// A session's "wait STATE [MS]" (words[0] is "wait"); MS defaults to `defaultTimeoutMs`.
struct SessionWait {
    std::string state;
    uint32_t timeoutMs = 0;
};
std::optional<SessionWait> parseSessionWait(const std::vector<std::string>& words,
                                            uint32_t defaultTimeoutMs, std::string& error);

// Splits a session line into words at blanks outside double quotes; nullopt for an empty or
// comment line.
std::optional<std::vector<std::string>> splitSessionLine(const std::string& line);

// The whole usage, as the README shows it.
std::string usage();

// "tarvoctl VERSION" and a line feed.
std::string versionLine();

// The summary `status` prints, from the answers to getState and getStats: a few lines for a
// person, or with `json` one object of both answers' fields.
std::string formatStatus(const tunnel::Message& state, const tunnel::Message& stats, bool json);

// One line of `watch --stats`: the rates between two getStats answers `seconds` apart.
std::string formatRates(const tunnel::Message& previous, const tunnel::Message& current,
                        double seconds, bool json);

// 1536 -> "1.50 KiB"; 75 -> "1m 15s".
std::string formatBytes(uint64_t bytes);
std::string formatDuration(uint64_t seconds);

}  // namespace tarvo::ctl
