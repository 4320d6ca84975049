#pragma once

// Test access to the WireGuard-NT stand-in's switches. The stand-in is loaded by the same bare
// name the binding uses, so both share the one module and its driver model.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/sim/sim_dynamic_library.h"

namespace tarvo::tunnel::wgtest {

class Standin {
  public:
    // A failed load leaves module_ null and every binding null; the error code is discarded, so
    // loaded() is the only way to learn of the failure.
    Standin() {
        uint32_t error = 0;
        module_ = platform::nativeDynamicLibraries().load(
            u"wireguard.dll",
            platform::kLoadLibrarySearchApplicationDir | platform::kLoadLibrarySearchSystem32,
            error);
        // Binding is skipped without a module because bind() goes through symbol(), which
        // dereferences module_.
        if (module_) {
            reset_ = bind<void (*)(int32_t)>("TarvoWgStandinReset");
            fail_ = bind<void (*)(const char*, uint32_t, int32_t, int32_t)>("TarvoWgStandinFail");
            quirk_ = bind<void (*)(const char*, int64_t)>("TarvoWgStandinQuirk");
            setCounters_ = bind<int32_t (*)(const char16_t*, uint32_t, uint64_t, uint64_t)>(
                "TarvoWgStandinSetCounters");
            setHandshake_ = bind<int32_t (*)(const char16_t*, uint32_t, uint64_t)>(
                "TarvoWgStandinSetHandshake");
            endDataPlane_ = bind<int32_t (*)(const char16_t*)>("TarvoWgStandinEndDataPlane");
            holdName_ = bind<uint32_t (*)(const char16_t*)>("TarvoWgStandinHoldName");
            releaseName_ = bind<void (*)(const char16_t*)>("TarvoWgStandinReleaseName");
            adapterCount_ = bind<int32_t (*)()>("TarvoWgStandinAdapterCount");
            calls_ = bind<int32_t (*)(const char*)>("TarvoWgStandinCalls");
        }
    }

    // True once the module loaded and exports TarvoWgStandinCalls; the other bindings are not
    // checked one by one.
    bool loaded() const { return module_ != nullptr && calls_ != nullptr; }
    // Requires a loaded module: module_ is dereferenced with no check.
    platform::DynamicLibrary& module() { return *module_; }
    void* symbol(const char* name) {
        uint32_t error = 0;
        return module_->symbol(name, error);
    }

    // The ten exports (minus any in `without`) as an in-memory module for the sim loader.
    platform::sim::SimDynamicLibraries::Module exportsWithout(const std::string& without = "") {
        platform::sim::SimDynamicLibraries::Module m;
        for (const char* name :
             {"WireGuardCreateAdapter", "WireGuardOpenAdapter", "WireGuardCloseAdapter",
              "WireGuardGetAdapterLUID", "WireGuardSetAdapterState", "WireGuardGetAdapterState",
              "WireGuardSetConfiguration", "WireGuardGetConfiguration",
              "WireGuardGetRunningDriverVersion", "WireGuardSetAdapterLogging"}) {
            // A listed name the module lacks still gets an entry, holding whatever symbol()
            // returned for it.
            if (without != name) {
                m.exports[name] = symbol(name);
            }
        }
        return m;
    }

    void reset(bool memory = true) { reset_(memory ? 1 : 0); }
    // Arguments go through unchanged; only skip and count have defaults, 0 and 1.
    void fail(const char* call, uint32_t error, int32_t skip = 0, int32_t count = 1) {
        fail_(call, error, skip, count);
    }
    void quirk(const char* name, int64_t value) { quirk_(name, value); }
    bool setCounters(const char16_t* name, uint32_t peer, uint64_t rx, uint64_t tx) {
        return setCounters_(name, peer, rx, tx) != 0;
    }
    bool setHandshake(const char16_t* name, uint32_t peer, uint64_t lastHandshake) {
        return setHandshake_(name, peer, lastHandshake) != 0;
    }
    bool endDataPlane(const char16_t* name) { return endDataPlane_(name) != 0; }
    uint32_t holdName(const char16_t* name) { return holdName_(name); }
    void releaseName(const char16_t* name) { releaseName_(name); }
    int adapterCount() { return adapterCount_(); }
    int calls(const char* call) { return calls_(call); }

  private:
    // Casts the raw export address to the signature given at each call site; nothing checks that
    // the signature matches the export, so a mismatch is undefined behaviour when the pointer is
    // called.
    template <typename F>
    F bind(const char* name) {
        return reinterpret_cast<F>(symbol(name));
    }

    // Owns the loaded module, and the bound pointers are only valid while it lives, so they are
    // valid for the Standin's lifetime.
    std::unique_ptr<platform::DynamicLibrary> module_;
    void (*reset_)(int32_t) = nullptr;
    void (*fail_)(const char*, uint32_t, int32_t, int32_t) = nullptr;
    void (*quirk_)(const char*, int64_t) = nullptr;
    int32_t (*setCounters_)(const char16_t*, uint32_t, uint64_t, uint64_t) = nullptr;
    int32_t (*setHandshake_)(const char16_t*, uint32_t, uint64_t) = nullptr;
    int32_t (*endDataPlane_)(const char16_t*) = nullptr;
    uint32_t (*holdName_)(const char16_t*) = nullptr;
    void (*releaseName_)(const char16_t*) = nullptr;
    int32_t (*adapterCount_)() = nullptr;
    int32_t (*calls_)(const char*) = nullptr;
};

}  // namespace tarvo::tunnel::wgtest
