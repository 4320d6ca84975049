// The control channel over a local named pipe with overlapped I/O. Every wait also watches a
// cancel event (and connects and reads a stop-reading event), so a cancel that arrives before
// the I/O is issued still ends it.
// sddl.h needs the declarations of windows.h first.
#include "win.h"

#include <sddl.h>

#include <memory>
#include <mutex>

#include "control_channel_windows.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tarvo-tunnel-svc";
constexpr wchar_t kObserverPipeName[] = L"\\\\.\\pipe\\tarvo-tunnel-svc-status";
// Generic all to LocalSystem and the built-in Administrators, nobody else.
constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kPipeBufferSize = 65536;

std::wstring pipeName(const std::string& address, const wchar_t* fallback = kPipeName) {
    return address.empty() ? std::wstring(fallback) : win::wide(utf8ToUtf16(address));
}

HANDLE createManualEvent() {
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

bool signalled(HANDLE event) {
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Events that end a wait: the instance's cancel event and, for connects and reads, its
// stop-reading event; the client side has none.
struct Stops {
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    bool any() const { return signalled(first) || signalled(second); }
};

// Waits for an overlapped operation or a stop event; returns the transferred byte count.
bool finishIo(HANDLE h, OVERLAPPED& ov, const Stops& stops, DWORD timeoutMs, DWORD& transferred,
              uint32_t& error) {
    HANDLE events[3] = {ov.hEvent};
    DWORD count = 1;
    for (HANDLE stop : {stops.first, stops.second}) {
        if (stop != nullptr) {
            events[count++] = stop;
        }
    }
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
    explicit OverlappedIo(HANDLE event) : event_(event) {}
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

bool readAll(HANDLE h, OverlappedIo& io, const Stops& stops, uint8_t* data, size_t size,
             DWORD timeoutMs, uint32_t& error) {
    while (size > 0) {
        // A read that completes at once would not look at the stop events.
        if (stops.any()) {
            error = kErrorOperationAborted;
            return false;
        }
        OVERLAPPED& ov = io.fresh();
        DWORD got = 0;
        if (!ReadFile(h, data, static_cast<DWORD>(size), &got, &ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                error = e;
                return false;
            }
            if (!finishIo(h, ov, stops, timeoutMs, got, error)) {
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

bool writeAllTo(HANDLE h, OverlappedIo& io, const Stops& stops, const uint8_t* data, size_t size,
                uint32_t& error) {
    while (size > 0) {
        if (stops.any()) {
            error = kErrorOperationAborted;
            return false;
        }
        OVERLAPPED& ov = io.fresh();
        DWORD put = 0;
        if (!WriteFile(h, data, static_cast<DWORD>(size), &put, &ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                error = e;
                return false;
            }
            if (!finishIo(h, ov, stops, INFINITE, put, error)) {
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

// The instance's four events: cancel, stop reading, and one for each OverlappedIo.
struct InstanceEvents {
    win::Handle cancel;
    win::Handle stopReads;
    win::Handle read;
    win::Handle write;
};

// How many instances of an endpoint are open. An endpoint claims its name with the first
// instance (nobody else may have made it) and makes further ones only while it still holds one,
// so the name never passes to another process in between; the lock keeps a close from slipping
// between that check and the creation.
struct LiveInstances {
    std::mutex mutex;
    int count = 0;
};

class PipeInstance final : public ChannelInstance {
  public:
    PipeInstance(HANDLE pipe, InstanceEvents events, std::shared_ptr<LiveInstances> live)
        : pipe_(pipe),
          cancel_(events.cancel.release()),
          stopReads_(events.stopReads.release()),
          read_(events.read.release()),
          write_(events.write.release()),
          live_(std::move(live)) {}

    // No flush here: it would wait for a client that may never read, where nobody could
    // cancel it any more.
    ~PipeInstance() override { close(true); }

    bool connect(uint32_t& error) override {
        if (readStops().any()) {
            error = kErrorOperationAborted;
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
        return finishIo(pipe_.get(), ov, readStops(), INFINITE, ignored, error);
    }

    bool readExact(uint8_t* data, size_t size) override {
        uint32_t error = 0;
        return readAll(pipe_.get(), read_, readStops(), data, size, INFINITE, error);
    }

    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        return writeAllTo(pipe_.get(), write_, Stops{cancel_.get()}, data, size, error);
    }

    // Blocks until the client has read everything; cancel ends it, as its disconnect fails a
    // flush that starts after it.
    bool flush() override { return !signalled(cancel_.get()) && FlushFileBuffers(pipe_.get()); }

    void stopReading() override { SetEvent(stopReads_.get()); }

    void cancel() override {
        SetEvent(cancel_.get());
        CancelIoEx(pipe_.get(), nullptr);
        DisconnectNamedPipe(pipe_.get());
    }

    // Closing the handle without a disconnect leaves the written bytes for the client.
    void hangUp() override { close(false); }

  private:
    Stops readStops() const { return Stops{cancel_.get(), stopReads_.get()}; }

    void close(bool disconnect) {
        std::lock_guard lock(live_->mutex);
        if (!pipe_) {
            return;
        }
        if (disconnect) {
            DisconnectNamedPipe(pipe_.get());
        }
        pipe_.reset();
        --live_->count;
    }

    win::Handle pipe_;
    win::Handle cancel_;
    win::Handle stopReads_;
    OverlappedIo read_;
    OverlappedIo write_;
    std::shared_ptr<LiveInstances> live_;
};

class PipeEndpoint final : public ChannelEndpoint {
  public:
    PipeEndpoint(std::wstring name, DWORD maxInstances, HANDLE (*createEvent)())
        : name_(std::move(name)), maxInstances_(maxInstances), createEvent_(createEvent) {}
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
        // An instance that cannot wait or be cancelled is not made at all; the code is read
        // right after the failing call.
        InstanceEvents events;
        for (win::Handle* event :
             {&events.cancel, &events.stopReads, &events.read, &events.write}) {
            event->reset(createEvent_());
            if (!*event) {
                error = GetLastError();
                return nullptr;
            }
        }
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = descriptor_;
        sa.bInheritHandle = FALSE;
        std::lock_guard lock(live_->mutex);
        // First-instance and remote-client rejection: nobody else can hold the name while we
        // listen, and the pipe is never reachable from the network.
        const DWORD first = live_->count == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        HANDLE pipe = CreateNamedPipeW(
            name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            maxInstances_, kPipeBufferSize, kPipeBufferSize, 0, &sa);
        if (pipe == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            return nullptr;
        }
        ++live_->count;
        error = 0;
        return std::make_unique<PipeInstance>(pipe, std::move(events), live_);
    }

  private:
    std::wstring name_;
    DWORD maxInstances_;
    HANDLE (*createEvent_)();
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    std::shared_ptr<LiveInstances> live_ = std::make_shared<LiveInstances>();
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
    PipeClient(HANDLE h, HANDLE readEvent, HANDLE writeEvent)
        : pipe_(h), read_(readEvent), write_(writeEvent) {}
    bool readExact(uint8_t* data, size_t size, uint32_t timeoutMs, uint32_t& error) override {
        return readAll(pipe_.get(), read_, Stops{}, data, size, timeoutMs, error);
    }
    bool writeAll(const uint8_t* data, size_t size, uint32_t& error) override {
        return writeAllTo(pipe_.get(), write_, Stops{}, data, size, error);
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
    return std::make_unique<PipeEndpoint>(pipeName(address), 1, createManualEvent);
}

std::unique_ptr<ChannelEndpoint> pipeChannelEndpoint(const std::string& address,
                                                     HANDLE (*createEvent)()) {
    return std::make_unique<PipeEndpoint>(pipeName(address), 1, createEvent);
}

std::string defaultObserverAddress() {
    return "\\\\.\\pipe\\tarvo-tunnel-svc-status";
}

std::unique_ptr<ChannelEndpoint> nativeObserverEndpoint(const std::string& address,
                                                        unsigned maxInstances) {
    return std::make_unique<PipeEndpoint>(pipeName(address, kObserverPipeName), maxInstances,
                                          createManualEvent);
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
    win::Handle pipe(h);
    win::Handle readEvent(createManualEvent());
    win::Handle writeEvent(createManualEvent());
    if (!readEvent || !writeEvent) {
        error = GetLastError();
        detail = "cannot create an event";
        return nullptr;
    }
    auto client =
        std::make_unique<PipeClient>(pipe.release(), readEvent.release(), writeEvent.release());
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
