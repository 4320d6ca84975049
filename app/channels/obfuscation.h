#pragma once

// The "traffic_obfuscation" channel: udp2raw started elevated and hidden from the "native" folder
// beside the executable, with an environment built from nothing and the program's folder as its
// working folder, and stopped by ending every process of its image name.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>

#include <string>
#include <string_view>

#include "app/channels/channel_seams.h"

namespace corvel {

struct ObfuscationDeps {
    ObfuscationHost& host;
    ConsoleSink& console;
};

// One token of udp2raw's command line: not empty, printable ASCII only, no blank, no double
// quote.
bool IsEndpointAcceptable(std::u16string_view endpoint);
// The folder of the executable: its path up to its last backslash or slash.
std::u16string ProgramFolder(std::u16string_view executablePath);
// ProgramFolder + "\native\udp2raw_mp.exe".
std::u16string Udp2rawPath(std::u16string_view executablePath);
std::u16string Udp2rawParameters(std::u16string_view endpoint);

bool StartTrafficObfuscation(ObfuscationDeps& deps, const flutter::EncodableValue* argument,
                             flutter::MethodResult<flutter::EncodableValue>& result);
bool StopTrafficObfuscation(ObfuscationDeps& deps,
                            flutter::MethodResult<flutter::EncodableValue>& result);

void HandleObfuscationCall(ObfuscationDeps& deps,
                           const flutter::MethodCall<flutter::EncodableValue>& call,
                           flutter::MethodResult<flutter::EncodableValue>& result);

}  // namespace corvel
