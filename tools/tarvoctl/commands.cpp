#include "tools/tarvoctl/commands.h"

#include <cctype>
#include <cstdlib>

#include "tarvo/platform/base64.h"

namespace tarvo::ctl {

namespace {

bool takeFields(const std::vector<std::string>& args, size_t from, tunnel::Message& m,
                std::string& error) {
    for (size_t i = from; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value, got '" + args[i] + "'";
            return false;
        }
        if (args[i].find('\x1F') != std::string::npos) {
            error = "fields may not contain the byte 0x1F";
            return false;
        }
        m.add(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    return true;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string usage() {
    return "usage: tarvoctl [--json] [--timeout MS] [--address PATH] COMMAND\n"
           "commands:\n"
           "  get-state | get-stats | get-public-key\n"
           "  stop [--reason R]\n"
           "  apply-ssh --generation N [key=value ...]\n"
           "  apply-wireguard --generation N --private-key-file F [key=value ...]\n"
           "  set-log-path DIR\n"
           "  set-logging on|off\n"
           "  watch                 print stateChanged events as they arrive\n"
           "  session               read commands from standard input, one per line, over one\n"
           "                        connection (the service stops the tunnel when its client\n"
           "                        leaves); also: wait STATE [MS] prints the events received so "
           "far\n"
           "                        and those that follow, up to a stateChanged to STATE;\n"
           "                        double quotes keep blanks in a value: "
           "hostKey=\"ssh-ed25519 ...\"\n"
           "                        and $'...' takes backslash escapes: \\n \\r \\t \\xHH\n"
           "  raw TYPE [key=value ...]\n";
}

std::optional<Command> parseCommand(const std::vector<std::string>& args, std::string& error) {
    Command cmd;
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        if (args[i] == "--json") {
            cmd.options.json = true;
        } else if ((args[i] == "--timeout" || args[i] == "--address") && i + 1 < args.size()) {
            if (args[i] == "--address") {
                cmd.options.address = args[++i];
                continue;
            }
            char* end = nullptr;
            const unsigned long ms = std::strtoul(args[++i].c_str(), &end, 10);
            if (*end != '\0' || ms == 0 || ms > 3600000) {
                error = "--timeout takes 1 to 3600000 milliseconds";
                return std::nullopt;
            }
            cmd.options.timeoutMs = static_cast<uint32_t>(ms);
        } else {
            error = "unknown option " + args[i];
            return std::nullopt;
        }
    }
    if (i == args.size()) {
        error = "no command";
        return std::nullopt;
    }
    const std::string& name = args[i];
    const size_t rest = i + 1;
    const size_t extra = args.size() - rest;
    tunnel::Message& m = cmd.request;
    auto simple = [&](const char* type) {
        m.type = type;
        if (extra != 0) {
            error = name + " takes no arguments";
            return false;
        }
        return true;
    };

    bool ok = true;
    if (name == "get-state") {
        ok = simple("getState");
    } else if (name == "get-stats") {
        ok = simple("getStats");
    } else if (name == "get-public-key") {
        ok = simple("getPublicKey");
    } else if (name == "watch") {
        ok = simple("watch");
        cmd.watch = true;
    } else if (name == "session") {
        ok = simple("session");
        cmd.session = true;
    } else if (name == "stop") {
        m.type = "stop";
        if (extra == 2 && args[rest] == "--reason") {
            m.add("reason", args[rest + 1]);
        } else if (extra != 0) {
            error = "usage: stop [--reason R]";
            ok = false;
        }
    } else if (name == "apply-ssh" || name == "apply-wireguard") {
        const bool wireguard = name == "apply-wireguard";
        m.type = "applyConfig";
        std::string generation;
        size_t k = rest;
        for (; k + 1 < args.size(); k += 2) {
            if (args[k] == "--generation") {
                generation = args[k + 1];
            } else if (wireguard && args[k] == "--private-key-file") {
                cmd.keyFile = args[k + 1];
            } else {
                break;
            }
        }
        if (generation.empty() || (wireguard && cmd.keyFile.empty())) {
            error = wireguard ? "usage: apply-wireguard --generation N --private-key-file F "
                                "[key=value ...]"
                              : "usage: apply-ssh --generation N [key=value ...]";
            ok = false;
        } else {
            m.add("generation", generation).add("provider", wireguard ? "wireguard" : "ssh");
            ok = takeFields(args, k, m, error);
        }
    } else if (name == "set-log-path") {
        m.type = "setLogPath";
        if (extra != 1 || args[rest].empty()) {
            error = "usage: set-log-path DIR";
            ok = false;
        } else {
            m.add("path", args[rest]);
        }
    } else if (name == "set-logging") {
        m.type = "setLoggingEnabled";
        if (extra != 1 || (args[rest] != "on" && args[rest] != "off")) {
            error = "usage: set-logging on|off";
            ok = false;
        } else {
            m.add("enabled", args[rest] == "on" ? "1" : "0");
        }
    } else if (name == "raw") {
        if (extra == 0 || args[rest].empty() || args[rest].find('\x1F') != std::string::npos) {
            error = "usage: raw TYPE [key=value ...]";
            ok = false;
        } else {
            m.type = args[rest];
            ok = takeFields(args, rest + 1, m, error);
        }
    } else {
        error = "unknown command " + name;
        ok = false;
    }
    if (!ok) {
        return std::nullopt;
    }
    return cmd;
}

namespace {

// Reads the body of a $'...' word from `at` into `word`: \n \r \t \\ \' \" and \xHH (one or
// two hex digits); any other backslash is kept as it is. Returns the index of the closing quote
// (or the line's end).
size_t readAnsiCQuoted(const std::string& line, size_t at, std::string& word) {
    const auto hex = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0
                   ? (c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10))
                   : -1;
    };
    for (; at < line.size() && line[at] != '\''; ++at) {
        if (line[at] != '\\' || at + 1 == line.size()) {
            word += line[at];
            continue;
        }
        const char c = line[++at];
        switch (c) {
            case 'n':
                word += '\n';
                break;
            case 'r':
                word += '\r';
                break;
            case 't':
                word += '\t';
                break;
            case '\\':
            case '\'':
            case '"':
                word += c;
                break;
            case 'x': {
                int value = -1;
                for (int digits = 0; digits < 2 && at + 1 < line.size(); ++digits) {
                    const int d = hex(line[at + 1]);
                    if (d < 0) {
                        break;
                    }
                    value = (value < 0 ? 0 : value * 16) + d;
                    ++at;
                }
                if (value < 0) {
                    word += "\\x";
                } else {
                    word += static_cast<char>(value);
                }
                break;
            }
            default:
                word += '\\';
                word += c;
        }
    }
    return at;
}

}  // namespace

std::optional<std::vector<std::string>> splitSessionLine(const std::string& line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        // Double quotes keep blanks inside a word (a host key is "ssh-ed25519 AAAA..."); they
        // are not part of it. $'...' takes backslash escapes as a shell does, for the bytes a
        // line cannot hold.
        std::string word;
        bool quoted = false;
        for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
            if (!quoted && line.compare(i, 2, "$'") == 0) {
                i = readAnsiCQuoted(line, i + 2, word);
            } else if (line[i] == '"') {
                quoted = !quoted;
            } else {
                word += line[i];
            }
        }
        words.push_back(std::move(word));
    }
    if (words.empty() || (!words[0].empty() && words[0][0] == '#')) {
        return std::nullopt;
    }
    return words;
}

bool loadPrivateKey(const std::string& contents, std::vector<uint8_t>& key, std::string& error) {
    key.assign(32, 0);
    const size_t first = contents.find_first_not_of(" \t\r\n");
    const size_t last = contents.find_last_not_of(" \t\r\n");
    const std::string_view text = first == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(contents).substr(first, last - first + 1);
    size_t written = 0;
    if (text.size() == 44 && platform::decodeBase64(text, key, written) && written == 32) {
        return true;
    }
    if (contents.size() == 32) {
        key.assign(contents.begin(), contents.end());
        return true;
    }
    key.assign(32, 0);
    error = "the key file must hold a base64 key of 32 bytes or 32 raw bytes";
    return false;
}

std::string formatMessage(const tunnel::Message& message, bool json, bool oneLine) {
    std::string out;
    if (json) {
        out = "{\"type\":" + jsonString(message.type) + ",\"fields\":[";
        for (size_t i = 0; i < message.fields.size(); ++i) {
            out += (i == 0 ? "[" : ",[") + jsonString(message.fields[i].first) + "," +
                   jsonString(message.fields[i].second) + "]";
        }
        return out + "]}\n";
    }
    out = message.type;
    for (const auto& [key, value] : message.fields) {
        out += (oneLine ? " " : "\n  ") + key + "=" + value;
    }
    return out + "\n";
}

}  // namespace tarvo::ctl
