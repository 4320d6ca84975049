// Test probe for the Windows tier: drives and observes a service through the service manager
// the way an administrator's tools do, printing the full status record.
//   service_probe NAME start | query | stop | wait STATE TIMEOUT_MS | config | pid
//                 | stop-exit TIMEOUT_MS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "../win.h"

namespace {

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed) != FALSE;
}

void print(const SERVICE_STATUS_PROCESS& s) {
    std::printf("state=%lu controls=%lu exit=%lu waithint=%lu\n", s.dwCurrentState,
                s.dwControlsAccepted, s.dwWin32ExitCode, s.dwWaitHint);
}

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

// The configuration as the manager reports it, one "key=value" line each. Wine 8 reports no
// dependencies here, so they are not printed (the registry has them).
bool printConfig(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);  // aligned for the record
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service, config, needed, &needed)) {
        std::printf("QueryServiceConfig err=%lu\n", GetLastError());
        return false;
    }
    std::printf("type=%lu\nstart=%lu\nerror=%lu\npath=%s\naccount=%s\ndisplay=%s\n",
                config->dwServiceType, config->dwStartType, config->dwErrorControl,
                narrow(config->lpBinaryPathName).c_str(),
                narrow(config->lpServiceStartName).c_str(), narrow(config->lpDisplayName).c_str());
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: service_probe NAME start|query|stop|config|pid|wait STATE TIMEOUT_MS|"
                     "stop-exit TIMEOUT_MS\n");
        return 2;
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) {
        std::printf("OpenSCManager err=%lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceW(scm, argv[1], SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        std::printf("OpenService err=%lu\n", GetLastError());
        CloseServiceHandle(scm);
        return 1;
    }
    const std::wstring verb = argv[2];
    int rc = 0;
    SERVICE_STATUS_PROCESS status{};
    if (verb == L"start") {
        if (!StartServiceW(service, 0, nullptr)) {
            std::printf("StartService err=%lu\n", GetLastError());
            rc = 1;
        }
    } else if (verb == L"stop") {
        SERVICE_STATUS s{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
            std::printf("ControlService err=%lu\n", GetLastError());
            rc = 1;
        }
    } else if (verb == L"stop-exit" && argc >= 4) {
        // Stops the service and waits for its process to end: a stopped state is reported
        // before the process has gone, and until then its binary is mapped and cannot be deleted.
        const DWORD timeoutMs = std::wcstoul(argv[3], nullptr, 10);
        HANDLE process = nullptr;
        if (query(service, status) && status.dwProcessId != 0) {
            process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
        }
        SERVICE_STATUS s{};
        if (process == nullptr) {
            std::printf("no process: pid=%lu err=%lu\n", status.dwProcessId, GetLastError());
            rc = 1;
        } else if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
            std::printf("ControlService err=%lu\n", GetLastError());
            rc = 1;
        } else if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
            std::printf("timeout; the process is still there\n");
            rc = 1;
        } else {
            rc = query(service, status) ? (print(status), 0) : 1;
        }
        if (process != nullptr) {
            CloseHandle(process);
        }
    } else if (verb == L"query") {
        rc = query(service, status) ? (print(status), 0) : 1;
    } else if (verb == L"config") {
        rc = printConfig(service) ? 0 : 1;
    } else if (verb == L"pid") {
        rc = query(service, status) ? (std::printf("pid=%lu\n", status.dwProcessId), 0) : 1;
    } else if (verb == L"wait" && argc >= 5) {
        // Polls closely so the final status is read before the manager forgets it.
        const DWORD want = std::wcstoul(argv[3], nullptr, 10);
        const DWORD timeoutMs = std::wcstoul(argv[4], nullptr, 10);
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        rc = 1;
        while (GetTickCount64() < deadline) {
            if (query(service, status) && status.dwCurrentState == want) {
                print(status);
                rc = 0;
                break;
            }
            Sleep(10);
        }
        if (rc != 0) {
            std::printf("timeout; last ");
            print(status);
        }
    } else {
        rc = 2;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return rc;
}
