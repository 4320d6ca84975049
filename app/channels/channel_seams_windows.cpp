#include "app/channels/channel_seams_windows.h"

// windows.h first: the shell, path and tool-help headers build on it.
#include <windows.h>

#include <shlwapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

namespace corvel {

namespace {

std::wstring wide(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string utf16(const wchar_t* text, size_t size) {
    return std::u16string(text, text + size);
}

std::optional<SystemFolders> systemFolders(uint32_t& error) {
    wchar_t windows[MAX_PATH];
    wchar_t system[MAX_PATH];
    // The system's Windows folder (not a per-session one) and its system directory.
    const UINT windowsLength = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (windowsLength == 0 || windowsLength >= MAX_PATH) {
        error = windowsLength == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        return std::nullopt;
    }
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    if (systemLength == 0 || systemLength >= MAX_PATH) {
        error = systemLength == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        return std::nullopt;
    }
    return SystemFolders{utf16(windows, windowsLength), utf16(system, systemLength)};
}

// Closes a handle when it goes.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

class Console : public ConsoleSink {
  public:
    void Out(std::string_view text) override { write(stdout, text); }
    void Err(std::string_view text) override { write(stderr, text); }

  private:
    static void write(FILE* stream, std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    }
};

class Runner : public ProcessRunner {
  public:
    std::optional<SystemFolders> Folders(uint32_t& error) override { return systemFolders(error); }

    ProcessRun Run(const ProcessLaunch& launch) override {
        const auto deadline = std::chrono::steady_clock::now() + launch.timeout;
        ProcessRun run;
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) {
            run.status = ProcessRun::Status::PipeFailed;
            return run;
        }
        // Only the write end is the child's; our read end stays ours.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        startup.wShowWindow = SW_HIDE;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = nullptr;
        // Everything the child starts (ipconfig, netsh, whatever a cmdlet runs) joins its job,
        // and closing the job ends all of them: at the time limit nothing is left holding the
        // pipe or running on elevated.
        const OwnedHandle job(killOnCloseJob());
        PROCESS_INFORMATION process{};
        std::wstring applicationPath = wide(launch.application);
        std::wstring line = wide(launch.commandLine);
        std::wstring environment = wide(EnvironmentBlockWith(u"", launch.environment));
        std::wstring directory = wide(launch.workingDirectory);
        const bool started =
            job.get() != nullptr &&
            CreateProcessW(applicationPath.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                           environment.data(), directory.empty() ? nullptr : directory.c_str(),
                           &startup, &process);
        if (!started) {
            run.status = ProcessRun::Status::StartFailed;
            run.error = GetLastError();
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            return run;
        }
        // In the job before it runs a single instruction, so that nothing it starts escapes.
        if (!AssignProcessToJobObject(job.get(), process.hProcess)) {
            run.status = ProcessRun::Status::StartFailed;
            run.error = GetLastError();
            TerminateProcess(process.hProcess, ERROR_TIMEOUT);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            return run;
        }
        ResumeThread(process.hThread);
        CloseHandle(writeEnd);

        bool finished = readUntilClosed(readEnd, deadline, run.output);
        CloseHandle(readEnd);
        if (finished) {
            finished =
                WaitForSingleObject(process.hProcess, millisecondsUntil(deadline)) == WAIT_OBJECT_0;
        }
        if (!finished) {
            TerminateJobObject(job.get(), ERROR_TIMEOUT);
            WaitForSingleObject(process.hProcess, kTerminationWaitMs);
            run.status = ProcessRun::Status::TimedOut;
        } else {
            DWORD exitCode = 0;
            GetExitCodeProcess(process.hProcess, &exitCode);
            run.status = ProcessRun::Status::Ran;
            run.exitCode = exitCode;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return run;
    }

  private:
    // An anonymous pipe has no overlapped reads: a blocking read would outlast any bound, so the
    // pipe is polled. A few milliseconds against a PowerShell start of a second or more.
    static constexpr DWORD kPollMs = 10;
    static constexpr DWORD kTerminationWaitMs = 5000;

    static DWORD millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
    }

    // Reads until every holder of the write end has closed it (PowerShell and whatever it
    // started); false when the deadline came first.
    static bool readUntilClosed(HANDLE readEnd, std::chrono::steady_clock::time_point deadline,
                                std::string& output) {
        char piece[4096];
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) {
                return true;
            }
            if (available > 0) {
                DWORD got = 0;
                const DWORD want = available < sizeof(piece) ? available : sizeof(piece);
                if (!ReadFile(readEnd, piece, want, &got, nullptr) || got == 0) {
                    return true;
                }
                output.append(piece, got);
            }
            // Checked after every read too: a child that never stops writing is bounded as well.
            if (millisecondsUntil(deadline) == 0) {
                return false;
            }
            if (available == 0) {
                Sleep(kPollMs);
            }
        }
    }

    // A job that ends every process in it when its last handle closes; null with the error set.
    static HANDLE killOnCloseJob() {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) {
            return nullptr;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof(limits))) {
            const DWORD error = GetLastError();
            CloseHandle(job);
            SetLastError(error);
            return nullptr;
        }
        return job;
    }
};

class ObfuscationWin32 : public ObfuscationHost {
  public:
    std::optional<std::u16string> ExecutablePath() override {
        // Grown until the path fits: a truncated path would name another folder.
        std::wstring buffer(MAX_PATH, L'\0');
        for (int attempt = 0; attempt < 6; ++attempt) {
            const DWORD length =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) {
                return std::nullopt;
            }
            if (length < buffer.size()) {
                return utf16(buffer.data(), length);
            }
            buffer.resize(buffer.size() * 2);
        }
        return std::nullopt;
    }

    bool FileExists(const std::u16string& path) override {
        return PathFileExistsW(wide(path).c_str()) != FALSE;
    }

    std::optional<SystemFolders> Folders(uint32_t& error) override { return systemFolders(error); }

    // CreateProcessW rather than the shell: only it takes an environment and a working folder of
    // our choosing. The application runs elevated, so the child does too, without a prompt.
    LaunchOutcome LaunchHidden(const DetachedLaunch& launch) override {
        const std::wstring applicationPath = wide(launch.application);
        std::wstring line = wide(launch.commandLine);
        std::wstring environment = wide(EnvironmentBlockWith(u"", launch.environment));
        const std::wstring directory = wide(launch.workingDirectory);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(applicationPath.c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                            directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
            return {false, GetLastError(), 0};
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return {true, 0, process.dwProcessId};
    }

    std::optional<std::vector<ProcessEntry>> Processes() override {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        std::vector<ProcessEntry> processes;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            processes.push_back(
                {entry.th32ProcessID, utf16(entry.szExeFile, wcslen(entry.szExeFile))});
        }
        CloseHandle(snapshot);
        return processes;
    }

    bool Terminate(uint32_t pid) override {
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (!process) {
            return false;
        }
        TerminateProcess(process, 0);
        CloseHandle(process);
        return true;
    }
};

}  // namespace

ConsoleSink& StandardConsole() {
    static Console console;
    return console;
}

ProcessRunner& WindowsProcessRunner() {
    static Runner runner;
    return runner;
}

ObfuscationHost& WindowsObfuscationHost() {
    static ObfuscationWin32 host;
    return host;
}

}  // namespace corvel
