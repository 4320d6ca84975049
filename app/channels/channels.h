#pragma once

// The native channels the UI calls, one registration function each, called by the main window
// in the channel table's order. Each handler stays registered with its messenger for the
// engine's life.

#include <flutter/binary_messenger.h>
#include <flutter/flutter_view_controller.h>

namespace corvel {

void RegisterDnsSplitChannel(flutter::BinaryMessenger* messenger);
void RegisterNetworkUsageChannel(flutter::BinaryMessenger* messenger);
void RegisterTrafficObfuscationChannel(flutter::BinaryMessenger* messenger);
void RegisterInputSwitchChannel(flutter::BinaryMessenger* messenger,
                                flutter::FlutterViewController* viewController);
void RegisterNativeDialogChannel(flutter::BinaryMessenger* messenger);

}  // namespace corvel

// Exported for the UI side's plug-ins under its C++ name.
__declspec(dllexport) void RegisterForPowerEvents(flutter::BinaryMessenger* messenger);
