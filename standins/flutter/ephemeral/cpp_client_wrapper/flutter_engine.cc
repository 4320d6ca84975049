/*
 * Wraps a C engine handle built from a DartProject, with a messenger over it. A null engine_ turns
 * every method into a no-op. RelinquishEngine stops ShutDown from destroying the handle but keeps
 * it usable. Run succeeds at most once.
 */
#include <flutter/flutter_engine.h>

#include <vector>

#include "binary_messenger_impl.h"

namespace flutter {

FlutterEngine::FlutterEngine(const DartProject& project) {
    FlutterDesktopEngineProperties properties = {};
    properties.assets_path = project.assets_path().c_str();
    properties.icu_data_path = project.icu_data_path().c_str();
    properties.aot_library_path = project.aot_library_path().c_str();
    properties.dart_entrypoint = project.dart_entrypoint().c_str();
    // The entries point into project's strings. Both they and this vector stay valid while
    // FlutterDesktopEngineCreate runs. No arguments gives argc 0 and argv nullptr.
    std::vector<const char*> arguments;
    for (const std::string& argument : project.dart_entrypoint_arguments()) {
        arguments.push_back(argument.c_str());
    }
    properties.dart_entrypoint_argc = static_cast<int>(arguments.size());
    properties.dart_entrypoint_argv = arguments.empty() ? nullptr : arguments.data();

    engine_ = FlutterDesktopEngineCreate(&properties);
    if (!engine_) {
        return;
    }
    // When creation fails, messenger_ is never set.
    messenger_ = std::make_unique<BinaryMessengerImpl>(FlutterDesktopEngineGetMessenger(engine_));
}

FlutterEngine::~FlutterEngine() {
    ShutDown();
}

bool FlutterEngine::Run() {
    return Run(nullptr);
}

bool FlutterEngine::Run(const char* entry_point) {
    // has_been_run_ takes the run's result, so only a successful run blocks later calls, and a
    // failed one may be retried.
    if (!engine_ || has_been_run_) {
        return false;
    }
    has_been_run_ = FlutterDesktopEngineRun(engine_, entry_point);
    return has_been_run_;
}

void FlutterEngine::ShutDown() {
    if (engine_ && owns_engine_) {
        FlutterDesktopEngineDestroy(engine_);
    }
    // Nulled even when not owned, so a second call from the destructor cannot destroy the handle
    // twice.
    engine_ = nullptr;
}

void FlutterEngine::ReloadSystemFonts() {
    if (engine_) {
        FlutterDesktopEngineReloadSystemFonts(engine_);
    }
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(
    const std::string& plugin_name) {
    if (!engine_) {
        return nullptr;
    }
    return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
    if (!engine_) {
        return;
    }
    next_frame_callback_ = std::move(callback);
    FlutterDesktopEngineSetNextFrameCallback(
        engine_,
        [](void* user_data) {
            auto* self = static_cast<FlutterEngine*>(user_data);
            // Taken first: the callback may set the next one.
            std::function<void()> callback = std::move(self->next_frame_callback_);
            // A moved-from std::function is left in an unspecified state, so it is cleared
            // explicitly.
            self->next_frame_callback_ = nullptr;
            if (callback) {
                callback();
            }
        },
        this);
}

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
    // engine_ is kept, so the wrapper still works, but ShutDown will no longer destroy the handle.
    owns_engine_ = false;
    return engine_;
}

}  // namespace flutter
