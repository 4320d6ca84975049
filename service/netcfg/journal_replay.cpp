// Undoing, at start, the changes a run that died left outside its adapter.
#include <algorithm>

#include "service/logging/log_escape.h"
#include "service/netcfg/change_journal.h"
#include "service/netcfg/net_cfg.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/text.h"

namespace tarvo::tunnel {

using platform::RouteRow;

namespace {

// Replays the change journal at start: it reads the journal file, undoes each recorded change a
// dead run left behind (a leak-protection rule set, an NRPT rule, or a route the run created),
// then rewrites the journal with only the entries whose undo failed, so the next start tries them
// again. replay reads the file, and reads the route table once if any route entry exists, then
// passes each entry to undo. sameRouteKey lets undo find the live rows that share a recorded
// route's destination and prefix length. replay holds the journal's mutex throughout.
bool sameRouteKey(const RouteRow& a, const RouteRow& b) {
    return a.destination == b.destination && a.prefixLength == b.prefixLength;
}

}  // namespace

// Returns true when the entry can be dropped: the change is undone, already gone, or no longer
// this service's to undo. False keeps the entry for the next start. A null table means the route
// table could not be read; a null firewall means there is no packet filter to ask.
bool ChangeJournal::undo(const JournalEntry& entry, platform::IpStack& stack,
                         platform::Registry& registry, const std::vector<RouteRow>* table,
                         platform::Firewall* firewall) {
    if (entry.kind == JournalEntry::Kind::firewall) {
        const uint32_t error =
            firewall != nullptr ? firewall->remove() : platform::kErrorCallNotImplemented;
        if (error != 0) {
            log("recovery: leak-protection rules of a previous run not removed err=" +
                std::to_string(error) + "; kept for the next start");
            return false;
        }
        log("recovery: removed the leak-protection rules left by a previous run");
        return true;
    }
    if (entry.kind == JournalEntry::Kind::nrptRule) {
        const std::string& name = entry.ruleName;
        const uint32_t error = registry.deleteTree(std::u16string(kNrptPolicyKey) + u"\\" +
                                                   platform::utf8ToUtf16(name));
        if (error == 0) {
            log("recovery: removed NRPT rule " + name + " left by a previous run");
        } else if (error == platform::kErrorFileNotFound) {
            log("recovery: NRPT rule " + name + " of a previous run already gone");
        } else {
            log("recovery: NRPT rule " + name + " of a previous run not removed err=" +
                std::to_string(error) + "; kept for the next start");
            return false;
        }
        return true;
    }

    const RouteRow& recorded = entry.route;
    const std::string what = describeRoute(recorded);
    if (!entry.created) {
        // The administrator's own: the dead run only met it in place.
        log("recovery: left route " + what + " alone: it was in place before the previous run");
        return true;
    }
    // Without the table the route's present state is unknown, so nothing is deleted and the entry
    // stays.
    if (table == nullptr) {
        log("recovery: route " + what + " of a previous run not checked; kept for the next start");
        return false;
    }
    const RouteRow* same = nullptr;
    const RouteRow* other = nullptr;
    for (const auto& row : *table) {
        if (!sameRouteKey(row, recorded)) {
            continue;
        }
        // Exactly as recorded: interface, next hop and metric. A route someone changed since is
        // theirs now.
        const bool exact =
            row.interfaceLuid == recorded.interfaceLuid &&
            (row.interfaceIndex == 0 || row.interfaceIndex == recorded.interfaceIndex) &&
            row.nextHop == recorded.nextHop && row.metric == recorded.metric;
        // A row with interface index 0 matches any recorded index; every other field must match.
        // Only the first exact row is deleted, and the first differing row is kept just for the
        // log message.
        if (exact && same == nullptr) {
            same = &row;
        } else if (!exact && other == nullptr) {
            other = &row;
        }
    }
    // An exact match wins over a changed one when both exist. A not-found delete means the route
    // vanished meanwhile, and it counts as done.
    if (same != nullptr) {
        const uint32_t error = stack.deleteRoute(*same);
        if (error != 0 && error != platform::kErrorNotFound) {
            log("recovery: route " + what + " of a previous run not removed err=" +
                std::to_string(error) + "; kept for the next start");
            return false;
        }
        log("recovery: removed route " + what + " left by a previous run");
    } else if (other != nullptr) {
        log("recovery: left route " + what + " of a previous run alone: changed since, now " +
            describeRoute(*other));
    } else {
        log("recovery: route " + what + " of a previous run already gone");
    }
    return true;
}

void ChangeJournal::replay(platform::IpStack& stack, platform::Registry& registry,
                           platform::Firewall* firewall) {
    std::lock_guard guard(mutex_);
    // Without lock_ set, nothing is read, undone or rewritten.
    if (!lock_) {
        return;
    }
    std::vector<JournalEntry> recorded;
    std::string text;
    std::string unreadable;
    const uint32_t readError = files_.readFile(path_, text);
    // A missing journal file means nothing was recorded. Any other read error, or text that
    // parseJournal rejects, leaves no entries to undo; parseJournal is given unreadable to fill
    // with its reason.
    if (readError != 0 && readError != platform::kErrorFileNotFound) {
        unreadable = "err=" + std::to_string(readError);
    } else if (readError == 0 && !parseJournal(text, recorded, unreadable)) {
        recorded.clear();
    }
    if (!unreadable.empty()) {
        // Kept for whoever wants to look; what it describes is not undone.
        const std::string aside = path_ + ".unreadable";
        const uint32_t error = files_.renameFile(path_, aside);
        log("recovery: journal " + escapeForLog(path_) + " cannot be read (" + unreadable + "); " +
            (error == 0 ? "kept aside as " + escapeForLog(aside)
                        : "not moved aside err=" + std::to_string(error)) +
            "; ignored");
    }

    std::vector<RouteRow> table;
    bool haveTable = true;
    // The route table is read once, and only when a route entry needs it; if that read fails,
    // every route entry is kept.
    const bool anyRoute = std::any_of(recorded.begin(), recorded.end(), [](const JournalEntry& e) {
        return e.kind == JournalEntry::Kind::route;
    });
    if (anyRoute) {
        if (uint32_t error = stack.getRouteTable(table)) {
            log("recovery: route table not readable err=" + std::to_string(error));
            haveTable = false;
        }
    }
    std::vector<JournalEntry> kept;
    for (const auto& entry : recorded) {
        if (!undo(entry, stack, registry, haveTable ? &table : nullptr, firewall)) {
            kept.push_back(entry);
        }
    }
    // The rewritten journal holds only the entries whose undo returned false, in their recorded
    // order.
    entries_ = std::move(kept);
    writeLocked();
}

}  // namespace tarvo::tunnel
