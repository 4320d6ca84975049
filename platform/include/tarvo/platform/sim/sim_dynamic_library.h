#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo/platform/dynamic_library.h"

namespace tarvo::platform::sim {

// In-memory modules for unit tests: each is a table of exports the test supplies, usually its
// own functions standing in for a library's.
class SimDynamicLibraries final : public DynamicLibraries {
  public:
    struct Module {
        std::map<std::string, void*> exports;
        // Answers wait() for the handles the module's functions hand out; unset, waits fail.
        std::function<WaitResult(void* handle, uint32_t timeoutMs)> wait;
    };

    struct LoadCall {
        std::u16string name;
        uint32_t flags = 0;
    };

    SimDynamicLibraries();

    // Makes a module loadable under exactly this name; other names fail with 126.
    void add(const std::u16string& name, Module module);

    std::unique_ptr<DynamicLibrary> load(std::u16string_view name, uint32_t flags,
                                         uint32_t& error) override;

    // Sets the calling thread's last error, as a stand-in export does before it returns.
    static void setLastError(uint32_t code);

    // Every load asked for, in order.
    std::vector<LoadCall> loads();
    // Modules loaded and not yet freed.
    int loadedModules();

  private:
    struct State {
        std::mutex mutex;
        std::map<std::u16string, std::shared_ptr<const Module>> modules;
        std::vector<LoadCall> loads;
        int loaded = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarvo::platform::sim
