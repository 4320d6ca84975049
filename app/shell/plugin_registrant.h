#pragma once

#include <flutter/flutter_engine.h>

namespace corvel {

// Registers the shipped plug-ins with the engine, each with the registrar of its own name.
void RegisterPlugins(flutter::FlutterEngine* engine);

}  // namespace corvel
