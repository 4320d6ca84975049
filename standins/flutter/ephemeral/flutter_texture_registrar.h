#ifndef FLUTTER_STANDIN_FLUTTER_TEXTURE_REGISTRAR_H_
#define FLUTTER_STANDIN_FLUTTER_TEXTURE_REGISTRAR_H_

// The texture registrar's handle and its three entry points. The stand-in draws no external
// textures: it exports the entry points (a host or plug-in built against the SDK imports them)
// and refuses every texture. The description of a texture is left incomplete, as nothing here
// builds one.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopTextureRegistrar* FlutterDesktopTextureRegistrarRef;

typedef struct FlutterDesktopTextureInfo FlutterDesktopTextureInfo;

// The new texture's id; -1: refused (always, here).
FLUTTER_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, const FlutterDesktopTextureInfo* info);

// Unregisters a texture; `callback` (when given) runs with `user_data` once the engine no
// longer uses it, which here is at once.
FLUTTER_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id,
    void (*callback)(void* user_data), void* user_data);

// False: no such texture (always, here).
FLUTTER_EXPORT bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id);

#if defined(__cplusplus)
}
#endif

#endif
