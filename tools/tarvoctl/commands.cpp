/*
 * Turns tarvoctl's arguments into a Command and formats what the service sends back. parseCommand
 * reads leading options, then a command name, and fills the request Message, flags such as
 * observer, status, watch and session, or help text built from two tables of CommandHelp.
 * apply-wireguard records only the key file's path, and loadPrivateKey turns such a file's
 * contents into 32 bytes. splitSessionLine breaks the lines of a session into words with
 * shell-like quoting, and parseSessionWait reads its wait line. Answers are printed through
 * formatMessage, formatStatus or formatRates, either as text escaped by forTerminal or as JSON
 * built by jsonString.
 */
#include "tools/tarvoctl/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>

#include "service/logging/log_escape.h"
#include "tarvo/platform/base64.h"
#include "tarvo/version.h"

namespace tarvo::ctl {

namespace {

// Splits each argument from `from` at its first '=': "a=b=c" gives key "a" and value "b=c", and
// "a=" gives an empty value. An empty key, a missing '=' or a 0x1F byte anywhere fails with an
// error, and fields added before that one stay in m.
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

// A JSON string of any bytes. Besides what JSON must escape, the C1 controls, DEL and the line
// and paragraph separators are escaped too, so the text stays inert on a terminal; bytes that
// are not UTF-8 become U+FFFD, so the output stays valid JSON.
std::string jsonString(std::string_view text) {
    namespace detail = tunnel::log_escape_detail;
    std::string out = "\"";
    const auto escapeCodePoint = [&out](unsigned codePoint) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", codePoint);
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A length of 0 marks a byte that does not start a valid sequence. Only that byte is
            // replaced, and the scan resumes at the next one.
            const size_t length = detail::utf8SequenceLength(text, i);
            const std::string_view sequence = text.substr(i, length);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            if (detail::breaksOrControls(sequence)) {
                const auto b = [&](size_t k) { return static_cast<unsigned char>(sequence[k]); };
                escapeCodePoint(length == 2 ? ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu)
                                            : ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) |
                                                  (b(2) & 0x3fu));
            } else {
                out += sequence;
            }
            i += length;
            continue;
        }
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
                if (c < 0x20 || c == 0x7f) {
                    escapeCodePoint(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace

namespace {

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* text;  // lines, each ending in a line feed
};

// Read-only commands, listed under the observer heading of usage; findHelp searches them first.
constexpr CommandHelp kReadCommands[] = {
    {"status", "status",
     "the tunnel at a glance: state, generation, provider,\n"
     "endpoint, how long connected, bytes received and sent, the\n"
     "last failure and its reason\n"},
    {"get-state", "get-state", "the state answer, field by field\n"},
    {"get-stats", "get-stats", "the byte counters of the running tunnel\n"},
    {"watch", "watch [--stats]",
     "every stateChanged event as it happens, one line each;\n"
     "--stats adds a line per second with the receive and send\n"
     "rates\n"},
};

// Commands that go over the control channel, listed second in usage.
constexpr CommandHelp kControlCommands[] = {
    {"get-public-key", "get-public-key", "the client key to authorise at the SSH server\n"},
    {"stop", "stop [--reason R]", "stop the tunnel; the reason \"user\" also ends the service\n"},
    {"apply-ssh", "apply-ssh --generation N [key=value ...]",
     "apply an SSH configuration; fields: endpoint (host:port),\n"
     "hostKey, clientVirtualIp, serviceVirtualIp, proxyCidrs\n"
     "(comma-separated), managerIps, dnsServers, mtu\n"},
    {"apply-wireguard", "apply-wireguard --generation N --private-key-file F [key=value ...]",
     "apply a WireGuard configuration; the private key (base64 or\n"
     "32 raw bytes) travels only as the message blob; fields:\n"
     "peerPublicKey, endpointIp, endpointPort, allowedIps,\n"
     "clientAddress, serviceVirtualIp, dnsServers, mtu,\n"
     "persistentKeepalive, managerIps\n"},
    {"set-log-path", "set-log-path DIR", "the folder of the service's daily log file\n"},
    {"set-logging", "set-logging on|off", "switch the service's logging on or off\n"},
    {"session", "session",
     "commands from standard input, one per line, over one\n"
     "connection; also \"wait STATE [MS]\": print events until a\n"
     "stateChanged to STATE; double quotes keep blanks in a value:\n"
     "hostKey=\"ssh-ed25519 AAAA...\", and $'...' takes backslash\n"
     "escapes: \\n \\r \\t \\xHH\n"},
    {"raw", "raw TYPE [key=value ...]", "any request, as typed\n"},
};

// The column where descriptions start, the same column as the option texts in usage.
constexpr size_t kSynopsisColumn = 27;

// The synopsis, then the text indented to one column (on a line of its own when the synopsis
// is too long to leave room).
std::string listEntry(const CommandHelp& c) {
    std::string out = "  " + std::string(c.synopsis);
    const std::string indent(kSynopsisColumn, ' ');
    // The +2 keeps at least two blanks before the text, so a synopsis of up to 23 characters fits.
    // "  status" is padded to 27 characters, while apply-ssh's synopsis is too long, so its text
    // starts on the next line.
    if (out.size() + 2 > kSynopsisColumn) {
        out += "\n" + indent;
    } else {
        out.resize(kSynopsisColumn, ' ');
    }
    const std::string text = c.text;
    // Every line after the first gets the indent. The loop needs every line, the last included, to
    // end in a line feed.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out += (at == 0 ? "" : indent) + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// Searches read commands first, then control ones. It returns null for a name in neither table,
// which parseCommand reports as an unknown command.
const CommandHelp* findHelp(const std::string& name) {
    for (std::span<const CommandHelp> group : {std::span<const CommandHelp>(kReadCommands),
                                               std::span<const CommandHelp>(kControlCommands)}) {
        for (const CommandHelp& c : group) {
            if (name == c.name) {
                return &c;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Both tables go through listEntry, so a command added to either one appears both in this overview
// and in its own help.
std::string usage() {
    std::string out =
        "usage: tarvoctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       tarvoctl COMMAND --help    the usage of one command\n"
        "       tarvoctl --help | -h | help\n"
        "       tarvoctl --version\n"
        "\n"
        "Read-only, over the observer endpoint (up to 8 at once; they change nothing, and\n"
        "leaving stops nothing):\n";
    for (const CommandHelp& c : kReadCommands) {
        out += listEntry(c);
    }
    out +=
        "\n"
        "Over the control channel (the application's: one client at a time, and when it\n"
        "leaves the service stops the tunnel and ends, so a one-shot command is a whole\n"
        "service run):\n";
    for (const CommandHelp& c : kControlCommands) {
        out += listEntry(c);
    }
    out +=
        "\n"
        "Options, before the command:\n"
        "  --json                   one JSON object per message, for scripts\n"
        "  --timeout MS             how long to wait for an answer (default 5000)\n"
        "  --address PATH           the endpoint to use instead of the default one\n"
        "  --control                status, get-state, get-stats and watch over the\n"
        "                           control channel\n"
        "\n"
        "Exit codes: 0 done; 1 the service answered ok=0 (the error code on stderr);\n"
        "2 misuse; 3 no connection, a failed connection or no answer in time.\n";
    return out;
}

std::string versionLine() {
    return std::string("tarvoctl ") + TARVO_VERSION_STRING + "\n";
}

// Works in three stages: --version on its own, then leading options, then the command and its
// arguments. Any error leaves a message in `error` and returns nothing. A help request returns a
// Command with help set and the text to print.
std::optional<Command> parseCommand(const std::vector<std::string>& args, std::string& error) {
    Command cmd;
    // --version counts only as the sole argument; after an option it is unknown, so "--json
    // --version" fails.
    if (!args.empty() && args[0] == "--version") {
        if (args.size() != 1) {
            error = "--version takes no arguments";
            return std::nullopt;
        }
        cmd.version = true;
        return cmd;
    }
    const auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
    size_t i = 0;
    // Options are the leading words that start with "--". The loop stops at a help flag, so
    // "--json --help" prints usage.
    for (; i < args.size() && args[i].rfind("--", 0) == 0 && !isHelp(args[i]); ++i) {
        if (args[i] == "--json") {
            cmd.options.json = true;
        } else if (args[i] == "--control") {
            cmd.options.control = true;
        } else if ((args[i] == "--timeout" || args[i] == "--address") && i + 1 < args.size()) {
            if (args[i] == "--address") {
                cmd.options.address = args[++i];
                continue;
            }
            uint64_t ms = 0;
            if (!parseNumber(args[++i], 1, kMaxTimeoutMs, ms)) {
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
    // A help word as the command name gives the whole usage, whatever follows.
    if (isHelp(name) || name == "help") {
        cmd.help = true;
        cmd.helpText = usage();
        return cmd;
    }
    const size_t rest = i + 1;
    // A help flag anywhere after the name wins over the other arguments, so "stop --reason --help"
    // prints stop's usage. Only an unknown name is still an error.
    if (std::any_of(args.begin() + static_cast<ptrdiff_t>(rest), args.end(), isHelp)) {
        const CommandHelp* help = findHelp(name);
        if (help == nullptr) {
            error = "unknown command " + name;
            return std::nullopt;
        }
        cmd.help = true;
        cmd.helpText =
            "usage: tarvoctl [OPTIONS] " + std::string(help->synopsis) + "\n" + help->text;
        return cmd;
    }
    const size_t extra = args.size() - rest;
    tunnel::Message& m = cmd.request;
    // Sets the type even when it then refuses extra arguments, and the error text names the
    // command as typed.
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
        // Read commands use the observer endpoint unless --control was given. status sends a
        // getState request and marks the Command as a status request.
        cmd.observer = !cmd.options.control;
    } else if (name == "get-stats") {
        ok = simple("getStats");
        cmd.observer = !cmd.options.control;
    } else if (name == "status") {
        ok = simple("getState");
        cmd.status = true;
        cmd.observer = !cmd.options.control;
    } else if (name == "get-public-key") {
        ok = simple("getPublicKey");
    } else if (name == "watch") {
        m.type = "watch";
        cmd.watch = true;
        cmd.observer = !cmd.options.control;
        // Only the single exact word "--stats" is accepted.
        if (extra == 1 && args[rest] == "--stats") {
            cmd.stats = true;
        } else if (extra != 0) {
            error = "usage: watch [--stats]";
            ok = false;
        }
    } else if (name == "session") {
        ok = simple("session");
        cmd.session = true;
    } else if (name == "stop") {
        m.type = "stop";
        // The reason is the word right after --reason, taken as is, even when it is empty.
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
        // Takes flag and value pairs until a word is neither flag; the rest are fields.
        // "--generation 5 endpoint=h:22" gives generation "5", with fields starting at endpoint. A
        // repeated flag keeps its last value. An unpaired trailing flag is left to takeFields,
        // which refuses it for lacking '='.
        for (; k + 1 < args.size(); k += 2) {
            if (args[k] == "--generation") {
                generation = args[k + 1];
            } else if (wireguard && args[k] == "--private-key-file") {
                cmd.keyFile = args[k + 1];
            } else {
                break;
            }
        }
        // The generation is required but is not checked as a number here. apply-wireguard also
        // needs the key file, whose contents are not read here.
        if (generation.empty() || (wireguard && cmd.keyFile.empty())) {
            error = wireguard ? "usage: apply-wireguard --generation N --private-key-file F "
                                "[key=value ...]"
                              : "usage: apply-ssh --generation N [key=value ...]";
            ok = false;
        } else {
            // generation and provider come before any fields the user gives.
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
        // The type may be any non-empty word without a 0x1F byte, and everything after it must be
        // key=value.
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
    // Stops at the first unescaped single quote. A backslash at the very end of the line is kept
    // as a plain byte.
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
                // Reads at most two hex digits. "\x41" gives 'A'; "\x4g" gives byte 0x04 and
                // leaves "g" to be read next; "\xg" keeps "\x" literally.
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
    // The caller's loop steps past the closing quote. A word with no closing quote runs to the end
    // of the line.
    return at;
}

}  // namespace

// Returns nothing for a line of blanks or for one whose first word starts with '#', so such lines
// can be skipped.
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
        // A double quote toggles quoting and is dropped, so blanks inside quotes are kept and an
        // unclosed quote runs to the end of the line. hostKey="ssh-ed25519 AAAA" becomes one word.
        // Inside double quotes, $' is ordinary text.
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
    // The check looks at the word after unquoting, so a quoted "#x" still marks a comment. A lone
    // "" gives an empty first word, which does not.
    if (words.empty() || (!words[0].empty() && words[0][0] == '#')) {
        return std::nullopt;
    }
    return words;
}

// The key is zeroed first and again on failure, so a partial decode never remains in it.
bool loadPrivateKey(const std::string& contents, std::vector<uint8_t>& key, std::string& error) {
    key.assign(32, 0);
    // Blanks around the text are trimmed only for the base64 form, so a 44-character key followed
    // by a line feed still reads.
    const size_t first = contents.find_first_not_of(" \t\r\n");
    const size_t last = contents.find_last_not_of(" \t\r\n");
    const std::string_view text = first == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(contents).substr(first, last - first + 1);
    size_t written = 0;
    if (text.size() == 44 && platform::decodeBase64(text, key, written) && written == 32) {
        return true;
    }
    // The raw form uses the untrimmed contents, so 32 raw bytes are taken as they are even when
    // they begin or end with blank bytes.
    if (contents.size() == 32) {
        key.assign(contents.begin(), contents.end());
        return true;
    }
    key.assign(32, 0);
    error = "the key file must hold a base64 key of 32 bytes or 32 raw bytes";
    return false;
}

// JSON output has the form {"type":..., "fields":[[key,value],...]}, in field order and on one
// line whatever oneLine says. Text output gives the type, then each key=value either after a blank
// on the same line or on its own line indented two spaces, e.g. "getState ok=1 state=up".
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
    out = forTerminal(message.type);
    for (const auto& [key, value] : message.fields) {
        out += (oneLine ? " " : "\n  ") + forTerminal(key) + "=" + forTerminal(value);
    }
    return out + "\n";
}

// All text shown on a terminal goes through the same escaping as the service's log.
std::string forTerminal(std::string_view text) {
    return tunnel::escapeForLog(text);
}

// Accepts plain decimal digits only, with no sign or blanks. The 20-character cap matches the 20
// digits of UINT64_MAX. `value` changes only on success.
bool parseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying that number * 10 + digit still fits. "18446744073709551615"
        // passes: the number so far, 1844674407370955161, equals (UINT64_MAX - 5) / 10. "...616"
        // fails, because that number exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160.
        if (number > (UINT64_MAX - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    if (number < min || number > max) {
        return false;
    }
    value = number;
    return true;
}

std::optional<SessionWait> parseSessionWait(const std::vector<std::string>& words,
                                            uint32_t defaultTimeoutMs, std::string& error) {
    // The words are "wait", the state and an optional timeout; the first word is not checked here.
    // Without a third word, the default timeout is used as given.
    uint64_t ms = defaultTimeoutMs;
    if (words.size() < 2 || words.size() > 3 || words[1].empty() ||
        (words.size() == 3 && !parseNumber(words[2], 1, kMaxTimeoutMs, ms))) {
        error = "usage: wait STATE [MS], MS from 1 to 3600000";
        return std::nullopt;
    }
    return SessionWait{words[1], static_cast<uint32_t>(ms)};
}

// Below 1024 bytes the result is a plain "N B". Otherwise it uses two decimals in binary units,
// stepping no further than TiB: 1536 gives "1.50 KiB" and 2^50 gives "1024.00 TiB".
std::string formatBytes(uint64_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    return text;
}

// Leading zero units are left out, but once a larger unit shows, every smaller one does too: 59
// gives "59s", 3605 gives "1h 0m 5s", and 90061 gives "1d 1h 1m 1s".
std::string formatDuration(uint64_t seconds) {
    const uint64_t days = seconds / 86400;
    const uint64_t hours = seconds / 3600 % 24;
    const uint64_t minutes = seconds / 60 % 60;
    std::string out;
    if (days != 0) {
        out += std::to_string(days) + "d ";
    }
    if (days != 0 || hours != 0) {
        out += std::to_string(hours) + "h ";
    }
    if (days != 0 || hours != 0 || minutes != 0) {
        out += std::to_string(minutes) + "m ";
    }
    return out + std::to_string(seconds % 60) + "s";
}

namespace {

// An unsigned decimal field; false when absent or not a number.
bool numberField(const tunnel::Message& m, const char* key, uint64_t& value) {
    return parseNumber(tunnel::getField(m, key), 0, UINT64_MAX, value);
}

}  // namespace

std::string formatStatus(const tunnel::Message& state, const tunnel::Message& stats, bool json) {
    // JSON merges the fields of both answers except "ok" into one status object, with the state's
    // fields first. Text always lists the state and the generation, and adds the other lines only
    // when their fields are set.
    if (json) {
        tunnel::Message all;
        all.type = "status";
        for (const tunnel::Message* m : {&state, &stats}) {
            for (const auto& field : m->fields) {
                if (field.first != "ok") {
                    all.fields.push_back(field);
                }
            }
        }
        return formatMessage(all, true, true);
    }
    // Every text here came from the service, and some of it from its clients or servers.
    const auto field = [&](const char* key) { return forTerminal(tunnel::getField(state, key)); };
    std::string out = "tunnel: " + field("state") + "\n";
    out += "  generation: " + field("generation") + "\n";
    if (field("needsRestart") == "1") {
        out += "  needs restart: yes\n";
    }
    if (!field("provider").empty()) {
        out += "  provider: " + field("provider") + "\n";
    }
    if (!field("endpoint").empty()) {
        out += "  endpoint: " + field("endpoint") + "\n";
    }
    if (field("leakProtection") == "1") {
        out += "  leak protection: on\n";
    }
    uint64_t seconds = 0;
    if (numberField(state, "connectedSeconds", seconds)) {
        out += "  connected for: " + formatDuration(seconds) + "\n";
    }
    uint64_t rx = 0;
    uint64_t tx = 0;
    // The transfer line needs both counters to parse.
    if (numberField(stats, "rxBytes", rx) && numberField(stats, "txBytes", tx)) {
        out += "  transfer: " + formatBytes(rx) + " received, " + formatBytes(tx) + " sent\n";
    }
    // The last failure takes one of three forms: "none" when there is no lastError, the reason
    // with its age when lastFailureSeconds parses, and otherwise the reason alone.
    const std::string reason = field("lastError");
    if (reason.empty()) {
        out += "  last failure: none\n";
    } else if (numberField(state, "lastFailureSeconds", seconds)) {
        out += "  last failure: " + formatDuration(seconds) + " ago: " + reason + "\n";
    } else {
        out += "  last failure: " + reason + "\n";
    }
    return out;
}

std::string formatRates(const tunnel::Message& previous, const tunnel::Message& current,
                        double seconds, bool json) {
    uint64_t rx0 = 0;
    uint64_t tx0 = 0;
    uint64_t rx = 0;
    uint64_t tx = 0;
    // Returns an empty string when either answer lacks a counter or when no time has passed.
    if (!numberField(previous, "rxBytes", rx0) || !numberField(previous, "txBytes", tx0) ||
        !numberField(current, "rxBytes", rx) || !numberField(current, "txBytes", tx) ||
        seconds <= 0) {
        return {};
    }
    // Counters restart with a new engine: a drop is counted from zero.
    const auto rate = [seconds](uint64_t before, uint64_t now) {
        // 3000 bytes over 2.0 s gives 1500 per second. The +0.5 rounds to the nearest value, so
        // 1001 bytes over 2.0 s gives 501. A counter that drops from 5000 to 200 counts as 200.
        const uint64_t delta = now >= before ? now - before : now;
        return static_cast<uint64_t>(static_cast<double>(delta) / seconds + 0.5);
    };
    const uint64_t rxRate = rate(rx0, rx);
    const uint64_t txRate = rate(tx0, tx);
    // JSON carries the totals along with the rates.
    if (json) {
        tunnel::Message m;
        m.type = "stats";
        m.add("rxBytesPerSecond", std::to_string(rxRate))
            .add("txBytesPerSecond", std::to_string(txRate))
            .add("rxBytes", std::to_string(rx))
            .add("txBytes", std::to_string(tx));
        return formatMessage(m, true, true);
    }
    return "stats rx " + formatBytes(rxRate) + "/s, tx " + formatBytes(txRate) + "/s (" +
           formatBytes(rx) + " received, " + formatBytes(tx) + " sent)\n";
}

}  // namespace tarvo::ctl
