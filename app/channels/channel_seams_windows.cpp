#include "app/channels/channel_seams_windows.h"

// windows.h first: the shell, path and tool-help headers build on it.
#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <cstdio>

namespace corvel {

namespace {

std::wstring wide(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string utf16(const wchar_t* text, size_t size) {
    return std::u16string(text, text + size);
}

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
    std::optional<std::u16string> SystemDirectory(uint32_t& error) override {
        wchar_t buffer[MAX_PATH];
        const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
            return std::nullopt;
        }
        return utf16(buffer, length);
    }

    ProcessRun Run(const std::u16string& application, const std::u16string& commandLine) override {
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
        PROCESS_INFORMATION process{};
        std::wstring applicationPath = wide(application);
        std::wstring line = wide(commandLine);
        if (!CreateProcessW(applicationPath.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
            run.status = ProcessRun::Status::StartFailed;
            run.error = GetLastError();
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            return run;
        }
        CloseHandle(writeEnd);

        char piece[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, piece, sizeof(piece), &got, nullptr) && got > 0) {
            run.output.append(piece, got);
        }
        CloseHandle(readEnd);
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        run.status = ProcessRun::Status::Ran;
        run.exitCode = exitCode;
        return run;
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

    LaunchOutcome LaunchElevatedHidden(const std::u16string& file,
                                       const std::u16string& parameters) override {
        const std::wstring filePath = wide(file);
        const std::wstring arguments = wide(parameters);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = 0;
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = filePath.c_str();
        info.lpParameters = arguments.c_str();
        info.lpDirectory = nullptr;
        info.nShow = SW_HIDE;
        if (ShellExecuteExW(&info)) {
            return {true, 0};
        }
        return {false, GetLastError()};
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
