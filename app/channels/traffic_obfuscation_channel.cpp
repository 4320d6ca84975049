#include "app/channels/channels.h"
#include "app/channels/not_implemented.h"

namespace corvel {

// Placeholder: the channel exists and answers not-implemented until its handler is written.
void RegisterTrafficObfuscationChannel(flutter::BinaryMessenger* messenger) {
    RegisterNotImplementedMethodChannel(messenger, "traffic_obfuscation");
}

}  // namespace corvel
