#pragma once

// The Win32 side of the channel seams: one instance each for the life of the process.

#include "app/channels/channel_seams.h"

namespace corvel {

ConsoleSink& StandardConsole();
ProcessRunner& WindowsProcessRunner();
ObfuscationHost& WindowsObfuscationHost();

}  // namespace corvel
