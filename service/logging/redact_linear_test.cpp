// Each redaction step must read its input in one sweep: a step that rescans the rest of the line
// from every candidate position makes one long line stall the thread that logs it.
//
// Work is counted without a clock: the input sits in memory that is readable one page at a time.
// Touching a closed page faults; the handler moves the readable window there and counts the move.
// A single sweep (with the short look-backs and copies of unmatched runs a step makes) moves a
// few times per page; a rescan from every candidate moves about once per candidate per page.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/redact.h"

namespace tarvo::tunnel {
namespace {

char* gBase = nullptr;
size_t gLength = 0;
size_t gPageSize = 0;
// The two pages last touched stay readable, so that one load straddling a page boundary (as
// memcpy's wide loads do) can complete.
char* gOpenPages[2] = {nullptr, nullptr};
std::atomic<size_t> gMoves{0};

void onFault(int, siginfo_t* info, void*) {
    char* addr = static_cast<char*>(info->si_addr);
    if (gBase == nullptr || addr < gBase || addr >= gBase + gLength) {
        // Not ours: fall back to the default action so the fault ends the test visibly.
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    if (gOpenPages[0] != nullptr) {
        mprotect(gOpenPages[0], gPageSize, PROT_NONE);
    }
    gOpenPages[0] = gOpenPages[1];
    gOpenPages[1] = gBase + (addr - gBase) / gPageSize * gPageSize;
    mprotect(gOpenPages[1], gPageSize, PROT_READ);
    gMoves.fetch_add(1, std::memory_order_relaxed);
}

// A copy of a text that can be read one page at a time.
class OnePageAtATime {
  public:
    explicit OnePageAtATime(std::string_view text) {
        gPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (text.size() + gPageSize - 1) / gPageSize;
        length_ = pages_ * gPageSize;
        void* p =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        base_ = static_cast<char*>(p);
        std::memcpy(base_, text.data(), text.size());
        text_ = std::string_view(base_, text.size());
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_);
        gBase = base_;
        gLength = length_;
        gOpenPages[0] = gOpenPages[1] = nullptr;
        gMoves = 0;
        mprotect(base_, length_, PROT_NONE);
    }

    ~OnePageAtATime() {
        gBase = nullptr;
        sigaction(SIGSEGV, &previous_, nullptr);
        if (base_ != nullptr) {
            munmap(base_, length_);
        }
    }

    OnePageAtATime(const OnePageAtATime&) = delete;
    OnePageAtATime& operator=(const OnePageAtATime&) = delete;

    std::string_view text() const { return text_; }
    size_t pages() const { return pages_; }
    size_t moves() const { return gMoves.load(); }

  private:
    char* base_ = nullptr;
    size_t length_ = 0;
    size_t pages_ = 0;
    std::string_view text_;
    struct sigaction previous_ {};
};

std::string repeat(std::string_view unit, size_t length) {
    std::string text;
    text.reserve(length + unit.size());
    while (text.size() < length) {
        text += unit;
    }
    text.resize(length);
    return text;
}

const char* stepName(RedactStep step) {
    switch (step) {
        case RedactStep::kHiddenNames:
            return "hidden names";
        case RedactStep::kValueNames:
            return "value names";
        case RedactStep::kPeerLists:
            return "peer lists";
        case RedactStep::kKeys:
            return "keys";
        case RedactStep::kJsonWebTokens:
            return "json web tokens";
        case RedactStep::kIpv4Addresses:
            return "ipv4";
        case RedactStep::kBracketedIpv6Addresses:
            return "bracketed ipv6";
    }
    return "?";
}

TEST(RedactLinear, EveryStepSweepsLongCandidateRunsOnce) {
    // Long enough that a rescan shows as thousands of moves per page, against a few for a sweep.
    const size_t kLength = 16 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string key43 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM";
    // Lines made of candidates that keep failing late, each shaped against one step or more.
    const std::vector<std::string> lines = {
        repeat("eyJa-", kLength),                    // header parts that never reach a "."
        "eyJa." + repeat("-eyJb", kLength),          // a payload part that never reaches a "."
        repeat("eyJa.eyJb-", kLength),               // tokens that do match, back to back
        repeat("eyJ-", kLength),                     // headers of prefixes and dashes only
        repeat("peer(", kLength),                    // never closed
        "peer(" + repeat("x peer(", kLength) + ")",  // closed once, far away
        repeat("a+", kLength),                       // a Base64 run with a word start per 2
        repeat(key43 + "-", kLength),                // full-length key bodies with no "="
        repeat("[fe80:", kLength),                   // never bracketed
        repeat("1.2.3.", kLength),                   // dotted groups with no end
        repeat("token \t", kLength),                 // names never followed by "=" or ":"
        "token=" + repeat(" \t", kLength),           // a separator followed only by blanks
        repeat("host", kLength),                     // one long word
        repeat("0", kLength),                        // one long number
    };
    for (const std::string& line : lines) {
        for (RedactStep step : kRedactSteps) {
            OnePageAtATime input(line);
            applyRedactStep(step, input.text());
            EXPECT_LE(input.moves(), 4 * input.pages() + 4)
                << stepName(step) << " over " << input.pages() << " pages of \""
                << line.substr(0, 24) << "...\"";
        }
    }
}

}  // namespace
}  // namespace tarvo::tunnel
