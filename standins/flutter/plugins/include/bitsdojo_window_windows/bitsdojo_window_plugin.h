#ifndef FLUTTER_STANDIN_PLUGIN_BITSDOJO_WINDOW_H_
#define FLUTTER_STANDIN_PLUGIN_BITSDOJO_WINDOW_H_

// The window-frame plug-in is a static library linked into the host, so the host itself
// exports bitsdojo_window_api (the UI looks it up in the executable).

#include <flutter_plugin_registrar.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Registers the "bitsdojo/window" channel ("dragAppWindow").
void BitsdojoWindowPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

typedef struct BitsdojoWindowApi {
    // Counts the structure's version; 1 here.
    unsigned int version;
    // The host's top-level window and the view, once the plug-in has seen them (else null).
    void* (*get_app_window)(void);
    void* (*get_flutter_window)(void);
    // Starts moving the top-level window with the mouse, as a drag of its caption does.
    void (*drag_app_window)(void);
} BitsdojoWindowApi;

#if defined(_WIN32)
__declspec(dllexport)
#endif
    BitsdojoWindowApi* bitsdojo_window_api(void);

#if defined(__cplusplus)
}
#endif

#endif
