#ifndef FLUTTER_STANDIN_FLUTTER_ENGINE_H_
#define FLUTTER_STANDIN_FLUTTER_ENGINE_H_

#include <functional>
#include <memory>
#include <string>

#include <flutter_windows.h>
#include "binary_messenger.h"
#include "dart_project.h"
#include "plugin_registry.h"

namespace flutter {

// The engine without a view (a FlutterViewController makes its own). Natively this is the
// headless stand-in engine.
class FlutterEngine : public PluginRegistry {
  public:
    explicit FlutterEngine(const DartProject& project);
    ~FlutterEngine() override;
    FlutterEngine(const FlutterEngine&) = delete;
    FlutterEngine& operator=(const FlutterEngine&) = delete;

    bool Run();
    bool Run(const char* entry_point);
    void ShutDown();
    void ReloadSystemFonts();

    // Null when the engine's properties were unusable.
    FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) override;

    // Null when the engine could not be created.
    BinaryMessenger* messenger() { return messenger_.get(); }

    // Runs `callback` once on the UI thread after the next frame.
    void SetNextFrameCallback(std::function<void()> callback);

  private:
    friend class FlutterViewController;

    // Hands the engine to a view controller, which destroys it; this object stays usable for
    // its messenger and registrars.
    FlutterDesktopEngineRef RelinquishEngine();

    FlutterDesktopEngineRef engine_ = nullptr;
    std::unique_ptr<BinaryMessenger> messenger_;
    bool owns_engine_ = true;
    bool has_been_run_ = false;
    std::function<void()> next_frame_callback_;
};

}  // namespace flutter

#endif
