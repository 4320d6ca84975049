// The sink over the system's own file port: on Windows a directory given with forward slashes
// ends up as a real backslash path, created with its parents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logging/log_sink.h"
#include "tarvo/platform/sim/sim_files.h"

namespace tarvo::tunnel {
namespace {

namespace fs = std::filesystem;

TEST(LogSinkOnSystemFiles, CreatesTheDirectoryChainAndAppendsTheDailyFile) {
    const fs::path base = fs::temp_directory_path() / "tarvo-log-sink-test";
    fs::remove_all(base);
    platform::sim::CaptureConsole console;
    platform::sim::ManualClock clock;
    LogSink sink({console, platform::nativeFileSystem(), clock, platform::nativePathStyle()});
    sink.setLoggingEnabled(true);
    sink.logMessage("buffered before the directory");
    // generic_string spells the path with forward slashes on every system.
    sink.setLogDirectory((base / "a" / "b").generic_string() + "//");
    sink.logMessage("ipc: client connected");

    const fs::path file = base / "a" / "b" / "tarvo-tunnel-20240501.txt";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(),
              "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] buffered before the directory\r\n"
              "2024-05-01 09:03:07.045 [INFO] [TUNNELSVC] ipc: client connected\r\n");
    in.close();
    fs::remove_all(base);
}

}  // namespace
}  // namespace tarvo::tunnel
