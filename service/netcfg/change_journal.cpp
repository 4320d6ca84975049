// The journal of changes outside the adapter: its file format and its upkeep while the service
// runs. The undoing at start is in journal_replay.cpp.
#include "service/netcfg/change_journal.h"

#include <algorithm>
#include <charconv>

#include "service/logging/log_escape.h"

namespace tarvo::tunnel {

using platform::RouteRow;

namespace {

// The first line of every journal. parseJournal needs it as the whole first line, so "tarvo change
// journal 2" or "tarvo change journal 10" is refused as not a journal.
constexpr std::string_view kHeader = "tarvo change journal 1";

// Cuts at every separator without merging runs of them, so "a  b" gives three parts, one of them
// empty, and an empty text gives one empty part. Callers can therefore always read parts[0].
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // For the last part, npos as the length takes the rest of the text.
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Decimal digits only, no sign, no leading blank, within T.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    // The cap is the digit count of the largest 64-bit unsigned value. Refusing a leading zero,
    // except for "0" itself, keeps one spelling per value, the one std::to_string writes: "007"
    // fails and "0" passes. from_chars refuses a sign for an unsigned T, and the end check refuses
    // trailing bytes. A value too big for T, such as 99999999999 for a 32-bit metric, fails with
    // an out-of-range error.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// "key=value" with the key expected; the value out.
bool field(std::string_view token, std::string_view key, std::string_view& value) {
    // The token must be longer than the key. So "name=" passes with an empty value, which the
    // caller must refuse, and a bare "name" fails. The key is matched exactly, so "nameX=1" fails
    // too.
    if (token.size() <= key.size() || token.substr(0, key.size()) != key ||
        token[key.size()] != '=') {
        return false;
    }
    value = token.substr(key.size() + 1);
    return true;
}

// Six tokens mean a route the run made, with no origin. Seven need "origin=found" as the last
// token. Any other count fails, including a repeated origin (eight tokens) or "origin=made". The
// fields are matched by position, so the same keys in another order are refused.
bool parseRoute(const std::vector<std::string_view>& tokens, RouteRow& row, bool& created) {
    std::string_view luid, index, destination, nextHop, metric, origin;
    created = tokens.size() == 6;
    if (!created &&
        (tokens.size() != 7 || !field(tokens[6], "origin", origin) || origin != "found")) {
        return false;
    }
    if (!field(tokens[1], "luid", luid) || !field(tokens[2], "ifIndex", index) ||
        !field(tokens[3], "destination", destination) || !field(tokens[4], "nextHop", nextHop) ||
        !field(tokens[5], "metric", metric)) {
        return false;
    }
    const size_t slash = destination.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    unsigned prefix = 0;
    // "/33" fails here. The check keeps the later narrowing to uint8_t lossless.
    if (!parseNumber(destination.substr(slash + 1), prefix) || prefix > 32) {
        return false;
    }
    row.prefixLength = static_cast<uint8_t>(prefix);
    // Values go straight into row, so a failure can leave row partly filled. parseJournal then
    // throws away every entry, so the partial row is never used.
    return parseNumber(luid, row.interfaceLuid.value) && parseNumber(index, row.interfaceIndex) &&
           platform::parseIpv4(destination.substr(0, slash), row.destination) &&
           platform::parseIpv4(nextHop, row.nextHop) && parseNumber(metric, row.metric);
}

// A rule name is one key name: no separator may take the delete anywhere else.
bool validRuleName(std::string_view name) {
    // Letters, digits, '-', '_' and '.', 1 to 255 of them. "..\Other" fails on the backslash.
    return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

// The default created=true also serves as a plain lookup key. forgetRoute and markRouteFound pass
// rows through here, and sameChange ignores the flag.
JournalEntry JournalEntry::forRoute(const RouteRow& row, bool created) {
    JournalEntry entry;
    entry.kind = Kind::route;
    entry.route = row;
    entry.created = created;
    return entry;
}

JournalEntry JournalEntry::forNrptRule(const std::string& name) {
    JournalEntry entry;
    entry.kind = Kind::nrptRule;
    entry.ruleName = name;
    return entry;
}

JournalEntry JournalEntry::forFirewall() {
    JournalEntry entry;
    entry.kind = Kind::firewall;
    return entry;
}

// Route entries match on LUID, destination, prefix and next hop only. Two rows that differ just in
// ifIndex or metric count as one change, and the entry kept is the one recorded first.
bool JournalEntry::sameChange(const JournalEntry& other) const {
    if (kind != other.kind) {
        return false;
    }
    if (kind == Kind::firewall) {
        return true;  // the service has one rule set
    }
    if (kind == Kind::nrptRule) {
        return ruleName == other.ruleName;
    }
    // The identity the system gives a route.
    return route.interfaceLuid == other.route.interfaceLuid &&
           route.destination == other.route.destination &&
           route.prefixLength == other.route.prefixLength && route.nextHop == other.route.nextHop;
}

// Leaves out the LUID that the journal line carries.
std::string describeRoute(const RouteRow& row) {
    return platform::formatIpv4(row.destination) + "/" + std::to_string(row.prefixLength) +
           " via " + platform::formatIpv4(row.nextHop) +
           " ifIndex=" + std::to_string(row.interfaceIndex) +
           " metric=" + std::to_string(row.metric);
}

// Entries are written in the order held, which is the order they were recorded. A found route gets
// " origin=found" after the metric, and a created one gets nothing. Two entries give "...\nend
// 2\n".
std::string formatJournal(const std::vector<JournalEntry>& entries) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& e : entries) {
        if (e.kind == JournalEntry::Kind::route) {
            text += "route luid=" + std::to_string(e.route.interfaceLuid.value) +
                    " ifIndex=" + std::to_string(e.route.interfaceIndex) +
                    " destination=" + platform::formatIpv4(e.route.destination) + "/" +
                    std::to_string(e.route.prefixLength) +
                    " nextHop=" + platform::formatIpv4(e.route.nextHop) +
                    " metric=" + std::to_string(e.route.metric) +
                    (e.created ? "" : " origin=found") + "\n";
        } else if (e.kind == JournalEntry::Kind::firewall) {
            text += "firewall\n";
        } else {
            text += "nrpt name=" + e.ruleName + "\n";
        }
    }
    // The count at the end tells a whole journal from one cut off at a line's end.
    text += "end " + std::to_string(entries.size()) + "\n";
    return text;
}

// The checks run in a fixed order so that each failure gets its reason: empty, then header prefix,
// then final line feed, then header line, then each entry line, then the end line and its count. A
// route line ends up here as an entry only if parseRoute accepts it.
bool parseJournal(std::string_view text, std::vector<JournalEntry>& out, std::string& reason) {
    out.clear();
    if (text.empty()) {
        reason = "empty";
        return false;
    }
    // When the text is shorter than the header, substr keeps it whole. "tarvo chan" is a prefix of
    // the header, so it reads as cut off. "\0garbage" is not a prefix, so it reads as not a
    // journal.
    if (text.substr(0, kHeader.size()) != kHeader) {
        reason = kHeader.substr(0, text.size()) == text ? "cut off" : "not a journal";
        return false;
    }
    // A write cut at any point before its last byte ends without a line feed. This catches a cut
    // made inside a line.
    if (text.back() != '\n') {
        reason = "cut off";
        return false;
    }
    // Dropping the final line feed keeps split from adding an empty last line.
    text.remove_suffix(1);
    const std::vector<std::string_view> lines = split(text, '\n');
    if (lines.front() != kHeader) {
        reason = "not a journal";
        return false;
    }
    // A header alone has no end line.
    if (lines.size() < 2) {
        reason = "cut off";
        return false;
    }
    std::vector<JournalEntry> entries;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::vector<std::string_view> tokens = split(lines[i], ' ');
        JournalEntry entry;
        std::string_view name;
        if (tokens[0] == "route" && parseRoute(tokens, entry.route, entry.created)) {
            entry.kind = JournalEntry::Kind::route;
        } else if (tokens[0] == "nrpt" && tokens.size() == 2 && field(tokens[1], "name", name) &&
                   validRuleName(name)) {
            entry.kind = JournalEntry::Kind::nrptRule;
            entry.ruleName = std::string(name);
        } else if (tokens[0] == "firewall" && tokens.size() == 1) {
            entry.kind = JournalEntry::Kind::firewall;
        } else {
            reason = "bad line " + std::to_string(i + 1);
            return false;
        }
        entries.push_back(entry);
    }
    // A journal cut just after an entry line ends with that entry. The entry then lands here and
    // fails as cut off.
    const std::vector<std::string_view> end = split(lines.back(), ' ');
    size_t count = 0;
    if (end.size() != 2 || end[0] != "end" || !parseNumber(end[1], count)) {
        reason = "cut off";
        return false;
    }
    // Example: one entry line followed by "end 2" gives "holds 1 of 2 entries".
    if (count != entries.size()) {
        reason =
            "holds " + std::to_string(entries.size()) + " of " + std::to_string(count) + " entries";
        return false;
    }
    // out was cleared at the start and is filled only here, so it is empty after every failure.
    out = std::move(entries);
    return true;
}

// path_ is built from folder_ after folder_ has been moved in. This works only because folder_ is
// declared before path_ in the class.
ChangeJournal::ChangeJournal(Logger logger, platform::StateFiles& files, std::string folder)
    : logger_(std::move(logger)),
      files_(files),
      folder_(std::move(folder)),
      path_(platform::stateFilePath(folder_, kJournalFileName)) {}

void ChangeJournal::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

bool ChangeJournal::open() {
    std::vector<platform::SetAsideFile> setAside;
    const uint32_t prepared = files_.prepareFolder(folder_, setAside);
    // Someone else wrote these: what they say is never acted on.
    for (const auto& file : setAside) {
        // Every set-aside file is logged, even when prepareFolder then fails.
        const std::string path = escapeForLog(platform::stateFilePath(folder_, file.name));
        log("recovery: state file " + path + " not the service's own (" + file.reason + "); " +
            (file.movedTo.empty()
                 ? "not set aside err=" + std::to_string(file.error)
                 : "set aside as " + escapeForLog(platform::stateFilePath(folder_, file.movedTo))));
    }
    if (uint32_t error = prepared) {
        log("recovery: state folder " + escapeForLog(folder_) + " not usable err=" +
            std::to_string(error) + "; changes outside the adapter will not be journaled");
        return false;
    }
    // The lock is taken without mutex_ held and is stored under it. Until then lock_ is null, so
    // record, forget and markRouteFound change nothing.
    std::unique_ptr<platform::FolderLock> lock;
    if (uint32_t error = files_.lockFolder(folder_, lock)) {
        // Another running service owns this journal: replaying it would undo that one's routes.
        log("recovery: state folder " + escapeForLog(folder_) + " is held by another process err=" +
            std::to_string(error) + "; changes outside the adapter will not be journaled");
        return false;
    }
    std::lock_guard guard(mutex_);
    lock_ = std::move(lock);
    return true;
}

bool ChangeJournal::isOpen() const {
    std::lock_guard guard(mutex_);
    return lock_ != nullptr;
}

std::vector<JournalEntry> ChangeJournal::entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
}

// Each call rewrites the whole file from entries_, so one successful write also catches up on any
// writes that failed before it. Example: fail, fail, succeed gives one "not written" line and then
// one "written again" line.
void ChangeJournal::writeLocked() {
    const uint32_t error = files_.replaceFile(path_, formatJournal(entries_));
    // One line per spell of failures, not one per change.
    if (error != 0 && !writeFailed_) {
        log("recovery: journal " + escapeForLog(path_) +
            " not written err=" + std::to_string(error));
    } else if (error == 0 && writeFailed_) {
        log("recovery: journal " + escapeForLog(path_) + " written again");
    }
    writeFailed_ = error != 0;
}

// Returns false when the journal is not open or the change is already held. In both cases nothing
// is written unless the stored entry changes.
bool ChangeJournal::record(const JournalEntry& entry) {
    std::lock_guard guard(mutex_);
    if (!lock_) {
        return false;
    }
    const auto known = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const JournalEntry& e) { return e.sameChange(entry); });
    if (known != entries_.end()) {
        // If a route held as found is recorded again as created, it is upgraded to created and
        // written. If a route held as created is recorded again as found, it stays created.
        if (entry.created && !known->created) {
            known->created = true;
            writeLocked();
        }
        return false;
    }
    entries_.push_back(entry);
    writeLocked();
    return true;
}

// record keeps at most one entry per change. The file is rewritten only when an entry was actually
// removed.
void ChangeJournal::forget(const JournalEntry& entry) {
    std::lock_guard guard(mutex_);
    if (!lock_) {
        return;
    }
    const auto it = std::remove_if(entries_.begin(), entries_.end(),
                                   [&](const JournalEntry& e) { return e.sameChange(entry); });
    if (it == entries_.end()) {
        return;
    }
    entries_.erase(it, entries_.end());
    writeLocked();
}

bool ChangeJournal::recordRoute(const RouteRow& row, bool created) {
    return record(JournalEntry::forRoute(row, created));
}

void ChangeJournal::markRouteFound(const RouteRow& row) {
    std::lock_guard guard(mutex_);
    const JournalEntry wanted = JournalEntry::forRoute(row);
    const auto known = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const JournalEntry& e) { return e.sameChange(wanted); });
    // Only a route held as created is flipped to found. A missing or already-found entry writes
    // nothing.
    if (lock_ && known != entries_.end() && known->created) {
        known->created = false;
        writeLocked();
    }
}

void ChangeJournal::forgetRoute(const RouteRow& row) {
    forget(JournalEntry::forRoute(row));
}

void ChangeJournal::recordNrptRule(const std::string& name) {
    (void)record(JournalEntry::forNrptRule(name));
}

void ChangeJournal::forgetNrptRule(const std::string& name) {
    forget(JournalEntry::forNrptRule(name));
}

void ChangeJournal::recordFirewall() {
    record(JournalEntry::forFirewall());
}

void ChangeJournal::forgetFirewall() {
    forget(JournalEntry::forFirewall());
}

}  // namespace tarvo::tunnel
