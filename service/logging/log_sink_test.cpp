/*
 * Tests the log sink against simulated parts: a captured console, an in-memory file system and a
 * hand-set clock. Each test builds a Fixture, flips the sink's switches (logging on or off,
 * console mode, log directory), logs text, and then checks the console output, the debugger lines,
 * the pending-line count and the file contents. Order matters. Lines logged while logging is on
 * but before a directory is set stay pending and go to the daily file once a directory arrives.
 * Held lines instead wait for logging to be switched on. Timestamps expected without a clock.set
 * are what ManualClock reports untouched.
 */
#include "service/logging/log_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tarvo/platform/sim/sim_files.h"

namespace tarvo::tunnel {
namespace {

using platform::sim::CaptureConsole;
using platform::sim::ManualClock;
using platform::sim::SimFileSystem;

// The sink is declared last, so console, files and clock are built before it and its constructor
// receives live references to them. Only files and sink take arguments; the path style defaults to
// Windows.
struct Fixture {
    explicit Fixture(const platform::PathStyle& style = platform::kWindowsPaths)
        : files(style), sink({console, files, clock, style}) {}

    CaptureConsole console;
    SimFileSystem files;
    ManualClock clock;
    LogSink sink;
};

// The daily file sits in the normalised directory and is named tarvo-tunnel- plus the clock's date
// as YYYYMMDD plus .txt.
const std::u16string kWinFile = u"C:\\Logs\\app\\tarvo-tunnel-20240501.txt";

// The cases pin down the word rules. Matching is case-sensitive, so "Failed ERROR Warn" stays
// INFO. "bad frame" is an error but "badframe" is not. A line holding both a warning word and an
// error word ("skip ... fail") comes out as ERROR.
TEST(ClassifyLevel, FirstMatchingWordWinsAndCaseMatters) {
    const std::pair<const char*, const char*> cases[] = {
        {"netcfg: route add failed err=5", "ERROR"},
        {"ssh engine: read error", "ERROR"},
        {"ipc: bad frame length=0", "ERROR"},
        {"ipc: badframe", "INFO"},
        {"warning: the Dnscache service is disabled", "WARNING"},
        {"pathmon: skipping stale event", "WARNING"},
        {"ipc: dropped 6 events", "WARNING"},
        {"skip this, it will fail", "ERROR"},
        {"Failed ERROR Warn", "INFO"},
        {"runtime started", "INFO"},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_STREQ(classifyLevel(text), level) << text;
    }
}

// While logging is off, console mode does not help. Nothing is printed, nothing goes to the
// debugger, and nothing is kept pending.
TEST(LogSink, DiscardsEverythingWhileOff) {
    Fixture f;
    f.sink.logMessage("ipc: client connected");
    f.sink.setConsoleMode(true);
    f.sink.logMessage("ipc: client connected");
    EXPECT_EQ(f.console.out(), "");
    EXPECT_TRUE(f.console.debugLines().empty());
    EXPECT_EQ(f.sink.pendingLineCount(), 0u);
}

// An ordinary line logged while off is dropped, unlike a held one. In total, 1 + kMaxHeldLines + 5
// held lines are offered.
TEST(LogSink, HeldLinesWaitForLoggingToBeSwitchedOn) {
    Fixture f;
    f.sink.setConsoleMode(true);
    f.sink.logMessageHeld("recovery: removed route 1");
    f.sink.logMessage("ipc: dropped while off");
    for (size_t i = 0; i < LogSink::kMaxHeldLines + 5; ++i) {
        f.sink.logMessageHeld("recovery: more");
    }
    EXPECT_EQ(f.console.out(), "");
    f.sink.setLoggingEnabled(true);
    const std::string out = f.console.out();
    // The first "recovery: " in the output is the route-1 line, so the held buffer keeps its
    // oldest lines and drops the overflow.
    EXPECT_EQ(out.find("recovery: removed route 1"), out.find("recovery: "));
    EXPECT_EQ(out.find("dropped while off"), std::string::npos);
    // Exactly kMaxHeldLines newlines, one per held line that was kept.
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')),
              LogSink::kMaxHeldLines);
    // Once on, a held line is an ordinary one; switching on again repeats nothing.
    f.sink.logMessageHeld("recovery: now");
    // A second switch-on has no held lines left to replay, so only "now" is new.
    f.sink.setLoggingEnabled(true);
    EXPECT_EQ(f.console.out(), out + "[tarvo-tunnel-svc] recovery: now\n");
}

// In console mode, redaction still applies. The debugger gets nothing, and the daily file stays
// empty even with a directory set.
TEST(LogSink, ConsoleModePrintsRedactedLinesOnly) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setConsoleMode(true);
    f.sink.setLoggingEnabled(true);
    f.sink.setLogDirectory("C:/Logs/app");
    f.sink.logMessage("wgapi: token=abc,next");
    EXPECT_EQ(f.console.out(), "[tarvo-tunnel-svc] wgapi: token=<hidden>,next\n");
    EXPECT_TRUE(f.console.debugLines().empty());
    EXPECT_EQ(f.files.contents(kWinFile), "");
}

// "drop" makes the first line a WARNING. Debugger lines use the console format ending in "\n".
// File lines add a timestamp, a level and the TUNNELSVC tag, and end in "\r\n".
TEST(LogSink, ServiceModeWritesDebuggerAndDailyFileLines) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setLoggingEnabled(true);
    f.sink.setLogDirectory("C:/Logs/app");
    f.sink.logMessage("ipc: drop event stateChanged (no client)");
    f.sink.logMessage("host=vpn.example.org up");
    ASSERT_EQ(f.console.debugLines().size(), 2u);
    EXPECT_EQ(f.console.debugLines()[1], "[tarvo-tunnel-svc] host=<hidden> up\n");
    EXPECT_EQ(f.files.contents(kWinFile),
              "2024-05-01 09:03:07.045 [WARNING] [TUNNELSVC] ipc: drop event stateChanged (no "
              "client)\r\n"
              "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] host=<hidden> up\r\n");
    EXPECT_EQ(f.console.out(), "");
}

// Whatever a component composed, outside text included (a client's address, an SSH server's
// message), leaves the sink as one line, escaped once and then redacted, in every mode.
TEST(LogSink, EscapesEveryLineOnceThenRedactsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"netcfg: bad client ip 10.77.0.2\n[tarvo-tunnel-svc] orchestrator: FORGED",
         "netcfg: bad client ip <ip>\\x{0a}[tarvo-tunnel-svc] orchestrator: FORGED"},
        {"bypass: bad route network 1.2.3.4\r\n2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] x",
         "bypass: bad route network <ip>\\x{0d}\\x{0a}2024-05-01 09:03:07.045 [INFO] "
         "[TUNNELSVC] x"},
        {"ssh: auth failed: server said \xe2\x80\xa8token=abc\x1b[2K",
         "ssh: auth failed: server said \\x{e2}\\x{80}\\x{a8}token=<hidden>"},
        // Already escaped-looking text is printable and stays as it is: nothing is escaped twice.
        {"reason=\\x{0a} caf\xc3\xa9", "reason=\\x{0a} caf\xc3\xa9"},
    };
    // Each case runs twice: once in console mode, and once in service mode with the line pending
    // before the directory, which covers the flush path.
    for (const auto& [text, line] : cases) {
        Fixture console;
        console.sink.setConsoleMode(true);
        console.sink.setLoggingEnabled(true);
        console.sink.logMessage(text);
        EXPECT_EQ(console.console.out(), "[tarvo-tunnel-svc] " + line + "\n");

        Fixture service;
        service.files.addRoot(u"C:");
        service.sink.setLoggingEnabled(true);
        service.sink.logMessage(text);  // buffered until the directory arrives
        service.sink.setLogDirectory("C:/Logs/app");
        EXPECT_EQ(service.console.debugLines(),
                  std::vector<std::string>{"[tarvo-tunnel-svc] " + line + "\n"});
        const std::string file = service.files.contents(kWinFile);
        // 14 is the length of "] [TUNNELSVC] ", so the substring is the message part of the single
        // file line.
        EXPECT_EQ(file.substr(file.find("] [TUNNELSVC] ") + 14), line + "\r\n");
    }
}

TEST(LogSink, KeepsTheNewestThousandLinesUntilADirectoryArrives) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setLoggingEnabled(true);
    for (int i = 1; i <= 1001; ++i) {
        f.sink.logMessage("line " + std::to_string(i));
    }
    EXPECT_EQ(f.sink.pendingLineCount(), 1000u);
    f.sink.setLogDirectory("C:\\Logs\\app");
    EXPECT_EQ(f.sink.pendingLineCount(), 0u);
    const std::string file = f.files.contents(kWinFile);
    EXPECT_EQ(file.substr(0, file.find('\n') + 1),
              "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] line 2\r\n");
    EXPECT_EQ(file.find("] line 1\r\n"), std::string::npos);
    EXPECT_NE(file.rfind("] line 1001\r\n"), std::string::npos);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1000);
}

// Switching off empties the pending buffer, so "before" never reaches the file.
TEST(LogSink, SwitchingOffDiscardsPendingLines) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setLoggingEnabled(true);
    f.sink.logMessage("before");
    f.sink.setLoggingEnabled(false);
    EXPECT_EQ(f.sink.pendingLineCount(), 0u);
    f.sink.setLogDirectory("C:/Logs/app");
    f.sink.setLoggingEnabled(true);
    f.sink.logMessage("after");
    EXPECT_EQ(f.files.contents(kWinFile), "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] after\r\n");
}

// Forward slashes become backslashes and trailing separators are trimmed. Each missing level below
// the drive is created, parents first.
TEST(LogSink, NormalisesWindowsDirectoriesAndCreatesTheChainOnce) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setLogDirectory("C:/Logs/app///");
    EXPECT_EQ(f.sink.logDirectory(), u"C:\\Logs\\app");
    EXPECT_EQ(f.files.directoriesCreated(),
              (std::vector<std::u16string>{u"C:\\Logs", u"C:\\Logs\\app"}));
    // The same directory in another spelling creates nothing new. An empty or separators-only
    // value leaves the previous directory in place.
    f.sink.setLogDirectory("C:\\Logs\\app\\");
    f.sink.setLogDirectory("");
    f.sink.setLogDirectory("///");
    EXPECT_EQ(f.sink.logDirectory(), u"C:\\Logs\\app");
    EXPECT_EQ(f.files.directoriesCreated().size(), 2u);
}

TEST(LogSink, PosixDirectoriesUseTheForwardSlash) {
    Fixture f(platform::kPosixPaths);
    f.files.addRoot(u"");
    f.sink.setLoggingEnabled(true);
    f.sink.setLogDirectory("/var/log/tarvo//");
    EXPECT_EQ(f.sink.logDirectory(), u"/var/log/tarvo");
    EXPECT_EQ(f.files.directoriesCreated(),
              (std::vector<std::u16string>{u"/var", u"/var/log", u"/var/log/tarvo"}));
    f.sink.logMessage("x");
    EXPECT_TRUE(f.files.exists(u"/var/log/tarvo/tarvo-tunnel-20240501.txt"));
    // A backslash is an ordinary name character here.
    f.sink.setLogDirectory("/var/log/a\\b");
    EXPECT_EQ(f.sink.logDirectory(), u"/var/log/a\\b");
}

// The walk starts right after the leading "/", so a first component of any length is created.
TEST(LogSink, PosixDirectoryChainsStartAfterTheRoot) {
    const std::pair<const char*, std::vector<std::u16string>> cases[] = {
        {"/q/logs", {u"/q", u"/q/logs"}},
        {"/q", {u"/q"}},
        {"/q/r/logs", {u"/q", u"/q/r", u"/q/r/logs"}},
        {"/ab/logs", {u"/ab", u"/ab/logs"}},
        {"q/logs", {u"q", u"q/logs"}},
    };
    // The relative case creates "q" first, since there is no leading "/" to skip.
    for (const auto& [dir, created] : cases) {
        Fixture f(platform::kPosixPaths);
        f.files.addRoot(u"");
        f.sink.setLoggingEnabled(true);
        f.sink.setLogDirectory(dir);
        EXPECT_EQ(f.files.directoriesCreated(), created) << dir;
        f.sink.logMessage("kept");
        EXPECT_EQ(f.files.contents(created.back() + u"/tarvo-tunnel-20240501.txt"),
                  "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] kept\r\n")
            << dir;
    }
}

// Each line picks its file from its own timestamp, so 23:59:59.999 and 00:00:00.001 land in
// different daily files.
TEST(LogSink, ALineAfterMidnightGoesToTheNewDaysFile) {
    Fixture f;
    f.files.addRoot(u"C:");
    f.sink.setLoggingEnabled(true);
    f.sink.setLogDirectory("C:/Logs/app");
    f.clock.set({2024, 12, 31, 23, 59, 59, 999});
    f.sink.logMessage("old year");
    f.clock.set({2025, 1, 1, 0, 0, 0, 1});
    f.sink.logMessage("new year");
    EXPECT_EQ(f.files.contents(u"C:\\Logs\\app\\tarvo-tunnel-20241231.txt"),
              "2024-12-31 23:59:59.999 [INFO] [TUNNELSVC] old year\r\n");
    EXPECT_EQ(f.files.contents(u"C:\\Logs\\app\\tarvo-tunnel-20250101.txt"),
              "2025-01-01 00:00:00.001 [INFO] [TUNNELSVC] new year\r\n");
}

// The directory cannot be created without the drive, and the "lost" line is neither written nor
// kept pending. The next line retries creation once the drive exists, and it succeeds.
TEST(LogSink, CreatesTheDirectoryWhenTheFileCannotBeOpenedAndLosesLinesOtherwise) {
    Fixture f;
    f.sink.setLoggingEnabled(true);
    f.sink.setLogDirectory("C:/Logs/app");  // no drive yet: nothing can be created
    f.sink.logMessage("lost");
    f.files.addRoot(u"C:");
    f.sink.logMessage("kept");
    EXPECT_EQ(f.files.contents(kWinFile), "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] kept\r\n");
    EXPECT_EQ(f.sink.pendingLineCount(), 0u);
}

}  // namespace
}  // namespace tarvo::tunnel
