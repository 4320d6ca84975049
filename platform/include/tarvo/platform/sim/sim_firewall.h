#pragma once

#include <mutex>
#include <optional>

#include "tarvo/platform/firewall.h"

namespace tarvo::platform::sim {

// An in-memory packet filter for unit tests: the one rule set in place, a count of the calls
// that changed it, and faults. A failed install leaves the set that was there, as the real
// filters' transactions do.
class SimFirewall final : public Firewall {
  public:
    uint32_t install(const LeakRules& rules) override;
    uint32_t remove() override;
    uint32_t report(bool& installed) override;
    bool endsWithProcess() const override { return endsWithProcess_; }

    // Inspection.
    std::optional<LeakRules> installed();
    int installs();
    int removes();

    // Called at the start of each remove, outside the lock.
    std::function<void()> onRemove;

    // Set-up and faults: a non-zero code makes the operation fail with it (0 clears).
    void setEndsWithProcess(bool value) { endsWithProcess_ = value; }
    void put(const LeakRules& rules);
    void failInstall(uint32_t error);
    void failRemove(uint32_t error);
    void failReport(uint32_t error);

  private:
    std::mutex mutex_;
    std::optional<LeakRules> rules_;
    int installs_ = 0;
    int removes_ = 0;
    uint32_t installError_ = 0;
    uint32_t removeError_ = 0;
    uint32_t reportError_ = 0;
    bool endsWithProcess_ = false;
};

}  // namespace tarvo::platform::sim
