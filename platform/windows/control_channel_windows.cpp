// The control channel over a local named pipe with overlapped I/O. Every wait also watches a
// cancel event, so a cancel that arrives before the I/O is issued still ends it.
// sddl.h needs the declarations of windows.h first.
#include "win.h"

#include <sddl.h>

#include <atomic>

#include "tarvo/platform/control_channel.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tarvo-tunnel-svc";
// Generic all to LocalSystem and the built-in Administrators, nobody else.
constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kPipeBufferSize = 65536;

std::wstring pipeName(const std::string& address) {
    return address.empty() ? std::wstring(kPipeName) : win::wide(utf8ToUtf16(address));
}

// Waits for an overlapped operation or the cancel event; returns the transferred byte count.
bool finishIo(HANDLE h, OVERLAPPED& ov, HANDLE cancelEvent, DWORD timeoutMs, DWORD& transferred,
              uint32_t& error) {
    HANDLE events[2] = {ov.hEvent, cancelEvent};
    const DWORD count = cancelEvent != nullptr ? 2 : 1;
    const DWORD waited = WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        GetOverlappedResult(h, &ov, &transferred, TRUE);
        error = waited == WAIT_TIMEOUT ? kErrorTimeout : kErrorOperationAborted;
        return false;
    }
    if (!GetOverlappedResult(h, &ov, &transferred, TRUE)) {
        error = GetLastError();
        return false;
    }
    return true;
}

class OverlappedIo {
  public:
    OverlappedIo() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    bool valid() const { return static_cast<bool>(event_); }
    OVERLAPPED& fresh() {
        ResetEvent(event_.get());
        ov_ = OVERLAPPED{};
        ov_.hEvent = event_.get();
        return ov_;
    }

  private:
    win::Handle event_;
    OVERLAPPED ov_{};
};

bool readAll(HANDLE h, OverlappedIo& io, HANDLE cancelEvent, uint8_t* data, size_t size,
             DWORD timeoutMs, uint32_t& error) {
    while (size > 0) {
        OVERLAPPED& ov = io.fresh();
        DWORD got = 0;
        if (!ReadFile(h, data, static_cast<DWORD>(size), &got, &ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                error = e;
                return false;
            }
            if (!finishIo(h, ov, cancelEvent, timeoutMs, got, error)) {
                return false;
            }
        }
        if (got == 0) {
            error = ERROR_BROKEN_PIPE;
            return false;
        }
        data += got;
        size -= got;
    }
    return true;
}

bool writeAllTo(HANDLE h, OverlappedIo& io, HANDLE cancelEvent, const uint8_t* data, size_t size,
                uint32_t& error) {
    while (size > 0) {
        OVERLAPPED& ov = io.fresh();
        DWORD put = 0;
        if (!WriteFile(h, data, static_cast<DWORD>(size), &put, &ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                error = e;
                return false;
            }
            if (!finishIo(h, ov, cancelEvent, INFINITE, put, error)) {
                return false;
            }
        }
        if (put == 0) {
            error = ERROR_NO_DATA;
            return false;
        }
        data += put;
        size -= put;
    }
    error = 0;
    return true;
}

class PipeInstance final : public ChannelInstance {
  public:
    PipeInstance(HANDLE pipe, HANDLE cancelEvent) : pipe_(pipe), cancel_(cancelEvent) {}

    ~PipeInstance() override {
        // Flushing waits for the client to read; skip it when the server is being stopped.
        if (!cancelled_.load()) {
            FlushFileBuffers(pipe_.get());
        }
        DisconnectNamedPipe(pipe_.get());
    }

    bool connect(uint32_t& error) override {
        if (!read_.valid() || !write_.valid()) {
            error = GetLastError();
            return false;
        }
        OVERLAPPED& ov = read_.fresh();
        if (ConnectNamedPipe(pipe_.get(), &ov)) {
            return true;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
            return true;
        }
        if (e != ERROR_IO_PENDING) {
            error = e;
            return false;
        }
        DWORD ignored = 0;
        return finishIo(pipe_.get(), ov, cancel_.get(), INFINITE, ignored, error);
    }

    bool readExact(uint8_t* data, size_t size) override {
        uint32_t error = 0;
        return readAll(pipe_.get(), read_, cancel_.get(), data, size, INFINITE, error);
    }

    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        return writeAllTo(pipe_.get(), write_, cancel_.get(), data, size, error);
    }

    void cancel() override {
        cancelled_.store(true);
        SetEvent(cancel_.get());
        CancelIoEx(pipe_.get(), nullptr);
    }

  private:
    win::Handle pipe_;
    win::Handle cancel_;
    OverlappedIo read_;
    OverlappedIo write_;
    std::atomic<bool> cancelled_{false};
};

class PipeEndpoint final : public ChannelEndpoint {
  public:
    explicit PipeEndpoint(std::string address) : name_(pipeName(address)) {}
    ~PipeEndpoint() override {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }

    bool prepareSecurity(uint32_t& error) override {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                                  &descriptor_, nullptr)) {
            error = GetLastError();
            return false;
        }
        error = 0;
        return true;
    }

    std::unique_ptr<ChannelInstance> createInstance(uint32_t& error) override {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = descriptor_;
        sa.bInheritHandle = FALSE;
        // First-instance and remote-client rejection: with at most one instance, nobody else
        // can hold the name while we listen, and the pipe is never reachable from the network.
        HANDLE pipe = CreateNamedPipeW(
            name_.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            kPipeBufferSize, kPipeBufferSize, 0, &sa);
        if (pipe == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        HANDLE cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (cancelEvent == nullptr) {
            error = GetLastError();
            CloseHandle(pipe);
            return nullptr;
        }
        error = 0;
        return std::make_unique<PipeInstance>(pipe, cancelEvent);
    }

  private:
    std::wstring name_;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// True when the process runs as LocalSystem or with an elevated token.
bool processIsPrivileged(DWORD pid) {
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return false;
    }
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) {
        return false;
    }
    win::Handle token(rawToken);
    alignas(TOKEN_USER) BYTE userBuffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenUser, userBuffer, sizeof userBuffer, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(userBuffer);
        if (IsWellKnownSid(user->User.Sid, WinLocalSystemSid)) {
            return true;
        }
    }
    TOKEN_ELEVATION elevation{};
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

class PipeClient final : public ChannelClient {
  public:
    explicit PipeClient(HANDLE h) : pipe_(h) {}
    bool readExact(uint8_t* data, size_t size, uint32_t timeoutMs, uint32_t& error) override {
        return readAll(pipe_.get(), read_, nullptr, data, size, timeoutMs, error);
    }
    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        return writeAllTo(pipe_.get(), write_, nullptr, data, size, error);
    }

  private:
    win::Handle pipe_;
    OverlappedIo read_;
    OverlappedIo write_;
};

}  // namespace

std::string defaultChannelAddress() {
    return "\\\\.\\pipe\\tarvo-tunnel-svc";
}

std::unique_ptr<ChannelEndpoint> nativeChannelEndpoint(const std::string& address) {
    return std::make_unique<PipeEndpoint>(address);
}

std::unique_ptr<ChannelClient> connectChannel(const std::string& address, uint32_t& error,
                                              std::string& detail) {
    // Identification only: the server may learn who we are but never act as us.
    HANDLE h = CreateFileW(
        pipeName(address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        detail = error == ERROR_PIPE_BUSY        ? "busy: another client is connected"
                 : error == ERROR_FILE_NOT_FOUND ? "the service is not running"
                                                 : "cannot open the pipe";
        return nullptr;
    }
    auto client = std::make_unique<PipeClient>(h);
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(h, &serverPid) || !processIsPrivileged(serverPid)) {
        error = ERROR_ACCESS_DENIED;
        detail = "the pipe's server is neither LocalSystem nor elevated";
        return nullptr;
    }
    error = 0;
    return client;
}

}  // namespace tarvo::platform
