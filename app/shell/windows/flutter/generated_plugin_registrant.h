//
//  Generated file. Do not edit.
//

// clang-format off

// The plug-in registrant in the form the Flutter tool writes from the UI's plug-in list; in a
// Flutter app the tool rewrites this file with the same content.

#ifndef GENERATED_PLUGIN_REGISTRANT_
#define GENERATED_PLUGIN_REGISTRANT_

#include <flutter/plugin_registry.h>

// Registers each plug-in with the registrar of its own name, in the list's order.
void RegisterPlugins(flutter::PluginRegistry* registry);

#endif  // GENERATED_PLUGIN_REGISTRANT_
