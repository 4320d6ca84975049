#ifndef FLUTTER_STANDIN_FLUTTER_TEXTURE_REGISTRAR_H_
#define FLUTTER_STANDIN_FLUTTER_TEXTURE_REGISTRAR_H_

// Only the registrar's handle: the stand-in draws no external textures, so it has no texture
// entry points (a plug-in that uses them does not link against the stand-in).

#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopTextureRegistrar* FlutterDesktopTextureRegistrarRef;

#if defined(__cplusplus)
}
#endif

#endif
