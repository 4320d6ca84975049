/*
 * Implements the registrar's messenger wrapping and plug-in ownership, and the process-wide
 * manager's cleanup when the engine destroys a registrar. The manager removes the map entry under
 * its mutex but lets the wrapper and its plug-ins be destroyed after the lock is released.
 */
#include <flutter/plugin_registrar.h>

#include "binary_messenger_impl.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar),
      messenger_(std::make_unique<BinaryMessengerImpl>(
          FlutterDesktopPluginRegistrarGetMessenger(core_registrar))) {}

PluginRegistrar::~PluginRegistrar() {
    ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
    plugins_.insert(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() {
    plugins_.clear();
}

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
    // Allocated once and never deleted, so the manager stays valid through static destruction at
    // exit.
    static PluginRegistrarManager* instance = new PluginRegistrarManager();
    return instance;
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
    PluginRegistrarManager* self = GetInstance();
    std::unique_ptr<PluginRegistrar> gone;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto found = self->registrars_.find(registrar);
        if (found == self->registrars_.end()) {
            // Registrars not in the map, such as ones already dropped by Reset, are ignored.
            return;
        }
        gone = std::move(found->second);
        self->registrars_.erase(found);
    }
    // Destroyed outside the lock: plug-ins may look up registrars as they go.
}

}  // namespace flutter
