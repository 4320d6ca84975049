/*
 * Declares the C entry point that registers the tray plug-in with an engine registrar; on Windows
 * it is exported when FLUTTER_PLUGIN_IMPL is defined and imported otherwise.
 */
#ifndef FLUTTER_STANDIN_PLUGIN_TRAY_MANAGER_H_
#define FLUTTER_STANDIN_PLUGIN_TRAY_MANAGER_H_

#include <flutter_plugin_registrar.h>

#if defined(_WIN32)
#if defined(FLUTTER_PLUGIN_IMPL)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_PLUGIN_EXPORT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void TrayManagerPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}
#endif

#endif
