#include "app/channels/channels.h"
#include "app/channels/not_implemented.h"

// Placeholder: the stream exists and refuses listen until its handler is written.
void RegisterForPowerEvents(flutter::BinaryMessenger* messenger) {
    corvel::RegisterNotImplementedEventChannel(messenger, "power_events");
}
