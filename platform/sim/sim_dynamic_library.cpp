/*
 * Simulates loading dynamic libraries for tests. add registers a Module under a name. load records
 * every call with its flags and returns a SimModule that looks up exports in that Module. Each
 * live SimModule adds one to a count in the shared State when built and removes one when
 * destroyed, so loadedModules shows how many handles are still open. lastError reads a
 * thread-local code set by setLastError.
 */
#include "tarvo/platform/sim/sim_dynamic_library.h"

#include <utility>

namespace tarvo::platform::sim {

namespace {

// Kept per thread: setLastError on one thread is not seen by lastError on another.
thread_local uint32_t simLastError = 0;

class SimModule final : public DynamicLibrary {
  public:
    using Counter = std::function<void(int)>;

    SimModule(std::shared_ptr<const SimDynamicLibraries::Module> module, Counter count)
        : module_(std::move(module)), count_(std::move(count)) {
        count_(1);
    }
    ~SimModule() override { count_(-1); }
    SimModule(const SimModule&) = delete;
    SimModule& operator=(const SimModule&) = delete;

    void* symbol(const char* name, uint32_t& error) override {
        auto found = module_->exports.find(name);
        // A name registered with a null address is treated as not exported.
        if (found == module_->exports.end() || found->second == nullptr) {
            error = kErrorProcNotFound;
            return nullptr;
        }
        error = kErrorSuccess;
        return found->second;
    }

    uint32_t lastError() const override { return simLastError; }

    WaitResult wait(void* handle, uint32_t timeoutMs) override {
        // A Module without a wait function makes every wait report failed.
        return module_->wait ? module_->wait(handle, timeoutMs) : WaitResult::failed;
    }

  private:
    std::shared_ptr<const SimDynamicLibraries::Module> module_;
    Counter count_;
};

}  // namespace

SimDynamicLibraries::SimDynamicLibraries() : state_(std::make_shared<State>()) {}

void SimDynamicLibraries::add(const std::u16string& name, Module module) {
    std::lock_guard lock(state_->mutex);
    // Replacing a name does not affect modules already loaded, since each holds its own shared_ptr
    // to the old Module.
    state_->modules[name] = std::make_shared<const Module>(std::move(module));
}

std::unique_ptr<DynamicLibrary> SimDynamicLibraries::load(std::u16string_view name, uint32_t flags,
                                                          uint32_t& error) {
    std::shared_ptr<const Module> module;
    {
        std::lock_guard lock(state_->mutex);
        // The call is recorded before the lookup, so failed loads also appear in loads().
        state_->loads.push_back({std::u16string(name), flags});
        auto found = state_->modules.find(std::u16string(name));
        if (found == state_->modules.end()) {
            error = kErrorModNotFound;
            return nullptr;
        }
        module = found->second;
    }
    error = kErrorSuccess;
    // The count lives in the shared state, so a module may outlive this object.
    std::weak_ptr<State> weak = state_;
    // If the State is already gone, weak.lock fails and the count change is dropped.
    return std::make_unique<SimModule>(module, [weak](int delta) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->loaded += delta;
        }
    });
}

void SimDynamicLibraries::setLastError(uint32_t code) {
    simLastError = code;
}

std::vector<SimDynamicLibraries::LoadCall> SimDynamicLibraries::loads() {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

int SimDynamicLibraries::loadedModules() {
    std::lock_guard lock(state_->mutex);
    return state_->loaded;
}

}  // namespace tarvo::platform::sim
