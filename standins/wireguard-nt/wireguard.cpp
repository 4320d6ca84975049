// The WireGuard-NT library's ten exports over the stand-in's driver model, plus the switches
// tests use ("TarvoWgStandin..."). Failures leave the Windows error code as the thread's last
// error: GetLastError() on Windows, errno on Linux.
#include <cerrno>
#include <cstdint>
#include <string>

#include "driver_model.h"

#ifdef _WIN32
#include <windows.h>
#define WG_EXPORT extern "C" __declspec(dllexport)
#else
#define WG_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using tarvo::standins::wgnt::DriverModel;
using tarvo::standins::wgnt::Handle;

// On Linux, errno carries the Windows code itself, not a POSIX one, so callers read it the same
// way on both platforms.
void setLastError(uint32_t code) {
#ifdef _WIN32
    SetLastError(code);
#else
    errno = static_cast<int>(code);
#endif
}

// The BOOL result of a call that returned an error code.
int32_t result(uint32_t error) {
    // A zero code returns TRUE and leaves the last error as it was; any other code becomes the
    // last error and the result is FALSE.
    if (error != 0) {
        setLastError(error);
        return 0;
    }
    return 1;
}

DriverModel& model() {
    return DriverModel::instance();
}

}  // namespace

WG_EXPORT void* WireGuardCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                       const void* requestedGuid) {
    (void)tunnelType;     // the model keeps no adapter types
    (void)requestedGuid;  // nor interface GUIDs
    uint32_t error = 0;
    // The returned Handle pointer is the opaque adapter handle; only a null result sets the last
    // error.
    Handle* handle = model().create(name, error);
    if (handle == nullptr) {
        setLastError(error);
    }
    return handle;
}

WG_EXPORT void* WireGuardOpenAdapter(const char16_t* name) {
    uint32_t error = 0;
    Handle* handle = model().open(name, error);
    if (handle == nullptr) {
        setLastError(error);
    }
    return handle;
}

WG_EXPORT void WireGuardCloseAdapter(void* adapter) {
    model().close(static_cast<Handle*>(adapter));
}

// The LUID is written through `luid` with no result and no last error.
WG_EXPORT void WireGuardGetAdapterLUID(void* adapter, uint64_t* luid) {
    *luid = model().luid(static_cast<Handle*>(adapter));
}

WG_EXPORT int32_t WireGuardSetAdapterState(void* adapter, int32_t state) {
    return result(model().setState(static_cast<Handle*>(adapter), state));
}

WG_EXPORT int32_t WireGuardGetAdapterState(void* adapter, int32_t* state) {
    int32_t current = 0;
    const uint32_t error = model().getState(static_cast<Handle*>(adapter), current);
    // `state` is written only on success and only when the caller gave a pointer.
    if (error == 0 && state != nullptr) {
        *state = current;
    }
    return result(error);
}

WG_EXPORT int32_t WireGuardSetConfiguration(void* adapter, const void* config, uint32_t bytes) {
    return result(model().setConfiguration(static_cast<Handle*>(adapter), config, bytes));
}

WG_EXPORT int32_t WireGuardGetConfiguration(void* adapter, void* config, uint32_t* bytes) {
    bool succeeded = false;
    const uint32_t error =
        model().getConfiguration(static_cast<Handle*>(adapter), config, bytes, succeeded);
    // Success comes from `succeeded` rather than from the code being zero, so the model decides
    // success and the reported code separately.
    if (succeeded) {
        return 1;
    }
    setLastError(error);
    return 0;
}

WG_EXPORT uint32_t WireGuardGetRunningDriverVersion() {
    uint32_t error = 0;
    const uint32_t version = model().driverVersion(error);
    // The version is returned even when `error` is set; a successful call leaves the last error
    // untouched.
    if (error != 0) {
        setLastError(error);
    }
    return version;
}

WG_EXPORT int32_t WireGuardSetAdapterLogging(void* adapter, int32_t logState) {
    return result(model().setLogging(static_cast<Handle*>(adapter), logState));
}

// Test switches.

WG_EXPORT void TarvoWgStandinReset(int32_t memory) {
    // Any non-zero value picks the in-memory backend.
    model().reset(memory != 0);
}

WG_EXPORT void TarvoWgStandinFail(const char* call, uint32_t error, int32_t skip, int32_t count) {
    // The C string names the call by the same key the model counts it under in `calls`.
    model().fail(call, error, skip, count);
}

WG_EXPORT void TarvoWgStandinQuirk(const char* name, int64_t value) {
    model().quirk(name, value);
}

WG_EXPORT int32_t TarvoWgStandinSetCounters(const char16_t* name, uint32_t peer, uint64_t rx,
                                            uint64_t tx) {
    // The model's bool becomes 1 or 0, and nothing sets the last error.
    return model().setCounters(name, peer, rx, tx) ? 1 : 0;
}

WG_EXPORT int32_t TarvoWgStandinSetHandshake(const char16_t* name, uint32_t peer,
                                             uint64_t lastHandshake) {
    return model().setHandshake(name, peer, lastHandshake) ? 1 : 0;
}

WG_EXPORT int32_t TarvoWgStandinEndDataPlane(const char16_t* name) {
    return model().endDataPlane(name) ? 1 : 0;
}

WG_EXPORT uint32_t TarvoWgStandinHoldName(const char16_t* name) {
    // The error code is the return value itself, not the thread's last error.
    return model().holdName(name);
}

WG_EXPORT void TarvoWgStandinReleaseName(const char16_t* name) {
    model().releaseName(name);
}

WG_EXPORT int32_t TarvoWgStandinAdapterCount() {
    // The count comes from the model, not from the handles this library has returned.
    return model().adapterCount();
}

WG_EXPORT int32_t TarvoWgStandinCalls(const char* call) {
    // The number of times the named export was entered, as the model counts it.
    return model().calls(call);
}
