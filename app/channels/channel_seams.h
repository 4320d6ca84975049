#pragma once

// The operating-system calls behind the DNS split and obfuscation channels, so that the channels'
// logic runs and is tested without Windows. One Win32 implementation (channel_seams_windows.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/environment_block.h"

namespace corvel {

// The console lines of the channels, UTF-8. Wide-stream lines arrive here converted.
class ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual void Out(std::string_view text) = 0;
    virtual void Err(std::string_view text) = 0;
};

struct ProcessLaunch {
    std::u16string application;  // full path
    std::u16string commandLine;
    // The child's whole environment: nothing of ours is passed on.
    std::vector<EnvironmentVariable> environment;
    std::u16string workingDirectory;  // full path
    // From the start until the process has exited and its output is read; past it the process
    // and every process it started are ended.
    std::chrono::milliseconds timeout{0};
};

struct ProcessRun {
    enum class Status { PipeFailed, StartFailed, TimedOut, Ran };
    Status status = Status::StartFailed;
    uint32_t error = 0;  // StartFailed: the system's error number
    // Ran, TimedOut: standard output and standard error as they came (until the bound), raw
    std::string output;
    uint32_t exitCode = 0;  // Ran
};

// Starts a hidden process with both standard streams on one pipe and collects everything.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // The Windows and system directories, or nothing with the error number set.
    virtual std::optional<SystemFolders> Folders(uint32_t& error) = 0;
    virtual ProcessRun Run(const ProcessLaunch& launch) = 0;
};

struct LaunchOutcome {
    bool launched = false;
    uint32_t error = 0;  // not launched: the system's error number
    uint32_t pid = 0;    // launched
};

// A program started hidden that runs on by itself: nothing waits for it or reads its output.
struct DetachedLaunch {
    std::u16string application;  // full path
    std::u16string commandLine;
    // Its whole environment: nothing of ours is passed on.
    std::vector<EnvironmentVariable> environment;
    std::u16string workingDirectory;  // full path
};

struct ProcessEntry {
    uint32_t pid = 0;
    std::u16string imageName;
};

class ObfuscationHost {
  public:
    virtual ~ObfuscationHost() = default;
    // Our own executable's full path; nothing when it cannot be read whole.
    virtual std::optional<std::u16string> ExecutablePath() = 0;
    virtual bool FileExists(const std::u16string& path) = 0;
    // The Windows and system directories, or nothing with the error number set.
    virtual std::optional<SystemFolders> Folders(uint32_t& error) = 0;
    // Hidden, with our own rights (the application runs elevated) and no handle of ours.
    virtual LaunchOutcome LaunchHidden(const DetachedLaunch& launch) = 0;
    // Every process of the machine; nothing when no snapshot could be taken.
    virtual std::optional<std::vector<ProcessEntry>> Processes() = 0;
    // Opens the process for termination and ends it with exit code 0; true when it could be
    // opened, whether or not the termination succeeded.
    virtual bool Terminate(uint32_t pid) = 0;
};

}  // namespace corvel
