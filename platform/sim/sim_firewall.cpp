/*
 * Records firewall rule installs and removals in memory for tests, with an injectable error for
 * each operation.
 */
#include "tarvo/platform/sim/sim_firewall.h"

namespace tarvo::platform::sim {

uint32_t SimFirewall::install(const LeakRules& rules) {
    std::lock_guard lock(mutex_);
    if (installError_ != 0) {
        return installError_;
    }
    rules_ = rules;
    ++installs_;
    return 0;
}

uint32_t SimFirewall::remove() {
    // onRemove runs before the lock is taken, so it may call other SimFirewall methods. It also
    // runs when the removal then fails.
    if (onRemove) {
        onRemove();
    }
    std::lock_guard lock(mutex_);
    if (removeError_ != 0) {
        return removeError_;
    }
    // Only removals that found rules are counted; removing with nothing installed still returns 0.
    if (rules_) {
        ++removes_;
    }
    rules_.reset();
    return 0;
}

uint32_t SimFirewall::report(bool& installed) {
    std::lock_guard lock(mutex_);
    if (reportError_ != 0) {
        return reportError_;
    }
    installed = rules_.has_value();
    return 0;
}

std::optional<LeakRules> SimFirewall::installed() {
    std::lock_guard lock(mutex_);
    return rules_;
}

int SimFirewall::installs() {
    std::lock_guard lock(mutex_);
    return installs_;
}

int SimFirewall::removes() {
    std::lock_guard lock(mutex_);
    return removes_;
}

// Sets the rules without counting an install and without checking installError_.
void SimFirewall::put(const LeakRules& rules) {
    std::lock_guard lock(mutex_);
    rules_ = rules;
}

void SimFirewall::failInstall(uint32_t error) {
    std::lock_guard lock(mutex_);
    installError_ = error;
}

void SimFirewall::failRemove(uint32_t error) {
    std::lock_guard lock(mutex_);
    removeError_ = error;
}

void SimFirewall::failReport(uint32_t error) {
    std::lock_guard lock(mutex_);
    reportError_ = error;
}

}  // namespace tarvo::platform::sim
