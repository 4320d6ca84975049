#ifndef FLUTTER_STANDIN_PLUGIN_REGISTRAR_H_
#define FLUTTER_STANDIN_PLUGIN_REGISTRAR_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <flutter_plugin_registrar.h>
#include "binary_messenger.h"

namespace flutter {

class Plugin {
  public:
    virtual ~Plugin() = default;
};

// A plug-in's access to the engine: its messenger, and ownership of the plug-in objects.
class PluginRegistrar {
  public:
    explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
    virtual ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    BinaryMessenger* messenger() { return messenger_.get(); }

    // Keeps `plugin` alive as long as the registrar.
    void AddPlugin(std::unique_ptr<Plugin> plugin);

  protected:
    FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

    // Destroys the plug-ins now, for subclasses whose state the plug-ins use.
    void ClearPlugins();

  private:
    FlutterDesktopPluginRegistrarRef registrar_;
    std::unique_ptr<BinaryMessenger> messenger_;
    std::set<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper object per registrar per module, dropped when the engine ends the registrar.
class PluginRegistrarManager {
  public:
    static PluginRegistrarManager* GetInstance();

    template <class T>
    T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = registrars_.find(registrar_ref);
        if (found != registrars_.end()) {
            return static_cast<T*>(found->second.get());
        }
        auto inserted = registrars_.emplace(registrar_ref, std::make_unique<T>(registrar_ref));
        FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, &OnRegistrarDestroyed);
        return static_cast<T*>(inserted.first->second.get());
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        registrars_.clear();
    }

  private:
    PluginRegistrarManager() = default;
    static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

    std::mutex mutex_;
    std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter

#endif
