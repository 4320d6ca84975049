/*
 * Abstract source of per-plug-in registrars: an implementation maps a plug-in name to the engine's
 * registrar handle, as FlutterEngine does.
 */
#ifndef FLUTTER_STANDIN_PLUGIN_REGISTRY_H_
#define FLUTTER_STANDIN_PLUGIN_REGISTRY_H_

#include <string>

#include <flutter_plugin_registrar.h>

namespace flutter {

class PluginRegistry {
  public:
    PluginRegistry() = default;
    virtual ~PluginRegistry() = default;
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(
        const std::string& plugin_name) = 0;
};

}  // namespace flutter

#endif
