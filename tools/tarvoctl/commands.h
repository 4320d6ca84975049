#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/ipc/message.h"

namespace tarvo::ctl {

struct Options {
    bool json = false;
    uint32_t timeoutMs = 5000;
    std::string address;  // empty: the service's default endpoint
};

// What one command line asks for.
struct Command {
    Options options;
    bool version = false;     // print the version and exit; nothing is sent
    bool watch = false;       // read events until the connection ends
    bool session = false;     // commands from standard input over one connection
    tunnel::Message request;  // for every command but watch
    std::string keyFile;      // apply-wireguard: the private key, sent as the blob
};

// Parses the arguments after the program name; nullopt with a message on misuse.
std::optional<Command> parseCommand(const std::vector<std::string>& args, std::string& error);

// Reads a private key file: 44 characters of base64 (surrounding white space ignored) or 32
// raw bytes. False with a message otherwise.
bool loadPrivateKey(const std::string& contents, std::vector<uint8_t>& key, std::string& error);

// One message as text: "type" then "key=value" per field, or one JSON object.
std::string formatMessage(const tunnel::Message& message, bool json, bool oneLine);

// Splits a session line into words at blanks outside double quotes; nullopt for an empty or
// comment line.
std::optional<std::vector<std::string>> splitSessionLine(const std::string& line);

std::string usage();

// "tarvoctl VERSION" and a line feed.
std::string versionLine();

}  // namespace tarvo::ctl
