#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/logger.h"
#include "tarvo/platform/firewall.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/registry.h"
#include "tarvo/platform/state_files.h"

namespace tarvo::tunnel {

// One change the service makes outside its own adapter, which would outlive the adapter if the
// process died: a bypass host route over the physical interface, the name-resolution rule, or a
// leak-protection rule set that is not bound to the process.
// Everything else the service sets (address, tunnel routes, MTU, DNS servers) lives on the
// adapter and goes with it.
struct JournalEntry {
    enum class Kind { route, nrptRule, firewall };
    Kind kind = Kind::route;
    platform::RouteRow route;  // kind route: interface LUID and index, target, next hop, metric
    // Kind route: made by the run, or found in place (the administrator's own), which a later
    // start must leave alone.
    bool created = true;
    std::string ruleName;  // kind nrptRule: the rule's key name under the policy key

    static JournalEntry forRoute(const platform::RouteRow& row, bool created = true);
    static JournalEntry forNrptRule(const std::string& name);
    static JournalEntry forFirewall();
    // Two entries for the same system object.
    bool sameChange(const JournalEntry& other) const;
};

// The journal's file text, and its strict reading: anything but a whole journal written by
// formatJournal (a cut-off end, a stray byte) is refused with a reason. A route found in place
// carries "origin=found"; a line without it is a route the run made, as in journals written
// before routes had an origin.
std::string formatJournal(const std::vector<JournalEntry>& entries);
bool parseJournal(std::string_view text, std::vector<JournalEntry>& out, std::string& reason);

inline constexpr const char* kJournalFileName = "changes.journal";

// The record of changes in flight, kept on the disk in the service's state folder so that the
// next start can undo what a killed run left. NetCfg records a change before making it and
// forgets it once undone, so a clean stop leaves an empty journal. Each change rewrites the file
// whole (temporary file, flush, rename). Safe to call from any thread.
class ChangeJournal {
  public:
    ChangeJournal(Logger logger, platform::StateFiles& files, std::string folder);

    // Prepares and takes the folder. False (logged) when no journal can be kept there; the
    // service then runs without one and records nothing.
    bool open();
    bool isOpen() const;
    const std::string& path() const { return path_; }

    // At start, before any change is made: undoes each recorded change that is still in place
    // exactly as recorded, leaves alone what was changed since, and starts an empty journal. A
    // journal that cannot be read is moved aside and ignored. One log line per change.
    void replay(platform::IpStack& stack, platform::Registry& registry,
                platform::Firewall* firewall = nullptr);

    // `created` false: the route was in place before the run asked for it. A route recorded
    // both ways counts as created (made here once, its later adds meet it in place). True when
    // the entry is new.
    bool recordRoute(const platform::RouteRow& row, bool created = true);
    // The create met the route in place after all, for an entry just recorded as created.
    void markRouteFound(const platform::RouteRow& row);
    void forgetRoute(const platform::RouteRow& row);
    void recordNrptRule(const std::string& name);
    void forgetNrptRule(const std::string& name);
    void recordFirewall();
    void forgetFirewall();

    std::vector<JournalEntry> entries() const;

  private:
    void log(const std::string& text) const;
    bool record(const JournalEntry& entry);
    void forget(const JournalEntry& entry);
    // Under mutex_.
    void writeLocked();
    // The outcome of undoing one entry: true when it is done with (removed, gone or left).
    bool undo(const JournalEntry& entry, platform::IpStack& stack, platform::Registry& registry,
              const std::vector<platform::RouteRow>* table, platform::Firewall* firewall);

    Logger logger_;
    platform::StateFiles& files_;
    std::string folder_;
    std::string path_;
    std::unique_ptr<platform::FolderLock> lock_;

    mutable std::mutex mutex_;
    std::vector<JournalEntry> entries_;
    bool writeFailed_ = false;
};

// The text of a route in the journal's log lines: "172.30.0.1/32 via 10.98.0.1 ifIndex=3 metric=0".
std::string describeRoute(const platform::RouteRow& row);

}  // namespace tarvo::tunnel
