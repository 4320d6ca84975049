/*
 * Drives the Windows service control manager: installing, opening, querying, stopping and deleting
 * services, and running this process as a service. Each service manager or service handle is owned
 * by one ScHandle, so it is closed once. Running as a service takes a fixed order. runDispatcher
 * stores the service main and blocks in the dispatcher, whose thread calls serviceMainThunk.
 * Inside the service main, registerControlHandler stores the control handler and returns the
 * reporter for status. The two callables sit in globals under one mutex.
 */
#include <mutex>
#include <vector>

#include "tarvo/platform/service_manager.h"
#include "tarvo/platform/text.h"
#include "win.h"

namespace tarvo::platform {

namespace {

std::wstring toWide(const std::string& text) {
    return win::wide(utf8ToUtf16(text));
}

// A null handle, as from a failed open, is not closed, and queryStartType tests get() to catch
// that failure.
class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_ != nullptr) {
            CloseServiceHandle(h_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }

  private:
    SC_HANDLE h_;
};

class Win32Service final : public InstalledService {
  public:
    explicit Win32Service(SC_HANDLE h) : handle_(h) {}

    uint32_t setUnrestrictedSidType() override {
        SERVICE_SID_INFO info{};
        info.dwServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED;
        if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &info)) {
            return GetLastError();
        }
        return 0;
    }

    bool queryState(uint32_t& state) override {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
            return false;
        }
        state = status.dwCurrentState;
        return true;
    }

    // Asks the service to stop and returns without waiting or checking the answer; whether it
    // stopped shows only through queryState.
    void sendStop() override {
        SERVICE_STATUS status{};
        ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status);
    }

    // The system deletes the service once it has stopped and no handle to it is open.
    uint32_t remove() override { return DeleteService(handle_.get()) ? 0 : GetLastError(); }

  private:
    ScHandle handle_;
};

class Win32ControlManager final : public ServiceControlManager {
  public:
    explicit Win32ControlManager(SC_HANDLE h) : handle_(h) {}

    // Installs a service in its own process, with full access on the returned handle; with no
    // account given it runs as LocalSystem.
    std::unique_ptr<InstalledService> create(const ServiceDefinition& d, uint32_t& error) override {
        const std::wstring name = toWide(d.name);
        const std::wstring display = toWide(d.displayName);
        const std::wstring path = toWide(d.binaryPath);
        // A double-NUL-terminated list of names.
        std::wstring deps;
        for (const auto& dep : d.dependencies) {
            deps += toWide(dep);
            deps.push_back(L'\0');
        }
        // Example: dependencies A and B give A, NUL, B, NUL, NUL. With none the string is a lone
        // NUL, which together with the terminator c_str adds reads as an empty list.
        deps.push_back(L'\0');
        SC_HANDLE h =
            CreateServiceW(handle_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, d.startType, d.errorControl, path.c_str(),
                           nullptr, nullptr, deps.c_str(), nullptr, nullptr);
        if (h == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32Service>(h);
    }

    std::unique_ptr<InstalledService> open(const std::string& name, uint32_t& error) override {
        SC_HANDLE h = OpenServiceW(handle_.get(), toWide(name).c_str(), SERVICE_ALL_ACCESS);
        if (h == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32Service>(h);
    }

  private:
    ScHandle handle_;
};

class Win32StatusReporter final : public ServiceStatusReporter {
  public:
    explicit Win32StatusReporter(SERVICE_STATUS_HANDLE h) : handle_(h) {}
    void report(const ServiceStatus& s) override {
        SERVICE_STATUS status{};
        status.dwServiceType = s.serviceType;
        status.dwCurrentState = s.currentState;
        status.dwControlsAccepted = s.controlsAccepted;
        status.dwWin32ExitCode = s.win32ExitCode;
        status.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
        status.dwCheckPoint = s.checkPoint;
        status.dwWaitHint = s.waitHint;
        SetServiceStatus(handle_, &status);
    }

  private:
    SERVICE_STATUS_HANDLE handle_;  // not closed: the service manager owns it
};

// The service manager calls plain function pointers; these carry the callables across.
std::mutex g_mutex;
std::function<void()> g_serviceMain;
std::function<void(uint32_t)> g_controlHandler;

// The callable is copied under the lock and run after it is released. So the long-running service
// main never holds the mutex and can call registerControlHandler, which takes the same mutex,
// without deadlock. The system's arguments are dropped.
void WINAPI serviceMainThunk(DWORD, LPWSTR*) {
    std::function<void()> main;
    {
        std::lock_guard lock(g_mutex);
        main = g_serviceMain;
    }
    if (main) {
        main();
    }
}

// Copying first keeps the lock short, so the handler may run while registerControlHandler replaces
// it; with no handler set, a control is ignored.
void WINAPI controlHandlerThunk(DWORD control) {
    std::function<void(uint32_t)> handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_controlHandler;
    }
    if (handler) {
        handler(control);
    }
}

class Win32ServiceManager final : public ServiceManager {
  public:
    bool available() const override { return true; }

    std::string executablePath(uint32_t& error) override {
        wchar_t buffer[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
        if (n == 0) {
            error = GetLastError();
            return {};
        }
        error = 0;
        return utf16ToUtf8(win::narrow16(std::wstring_view(buffer, n)));
    }

    std::unique_ptr<ServiceControlManager> connect(uint32_t& error) override {
        SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (h == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32ControlManager>(h);
    }

    // Uses its own handles with only connect and query-config rights. The first
    // QueryServiceConfigW call fails by design and reports the size of the struct plus its
    // strings.
    bool queryStartType(const std::string& name, uint32_t& startType) override {
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (manager.get() == nullptr) {
            return false;
        }
        ScHandle service(OpenServiceW(manager.get(), toWide(name).c_str(), SERVICE_QUERY_CONFIG));
        if (service.get() == nullptr) {
            return false;
        }
        DWORD needed = 0;
        QueryServiceConfigW(service.get(), nullptr, 0, &needed);
        if (needed < sizeof(QUERY_SERVICE_CONFIGW)) {
            return false;
        }
        std::vector<BYTE> buffer(needed, 0);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(service.get(), config, needed, &needed)) {
            return false;
        }
        startType = config->dwStartType;
        return true;
    }

    // serviceMain is stored first so it is in place when the thunk runs. The call blocks until the
    // service stops and then returns 0, or fails at once, as when the process was not started by
    // the service manager. The table points into wname.
    uint32_t runDispatcher(const std::string& name, std::function<void()> serviceMain) override {
        {
            std::lock_guard lock(g_mutex);
            g_serviceMain = std::move(serviceMain);
        }
        std::wstring wname = toWide(name);
        SERVICE_TABLE_ENTRYW table[] = {{wname.data(), serviceMainThunk}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
    }

    // The handler is stored before registering, so a control arriving right after registration
    // finds it in place; returns null if registration fails.
    std::unique_ptr<ServiceStatusReporter> registerControlHandler(
        const std::string& name, std::function<void(uint32_t)> handler) override {
        {
            std::lock_guard lock(g_mutex);
            g_controlHandler = std::move(handler);
        }
        SERVICE_STATUS_HANDLE h =
            RegisterServiceCtrlHandlerW(toWide(name).c_str(), controlHandlerThunk);
        if (h == nullptr) {
            return nullptr;
        }
        return std::make_unique<Win32StatusReporter>(h);
    }

    void sleepMs(uint32_t ms) override { Sleep(ms); }
};

}  // namespace

ServiceManager& nativeServiceManager() {
    static Win32ServiceManager manager;
    return manager;
}

}  // namespace tarvo::platform
