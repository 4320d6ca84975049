#include "app/channels/channels.h"
#include "app/channels/not_implemented.h"

namespace corvel {

// Placeholder: the channel exists and answers not-implemented until its handler is written.
void RegisterInputSwitchChannel(flutter::BinaryMessenger* messenger,
                                flutter::FlutterViewController*) {
    RegisterNotImplementedMethodChannel(messenger, "switchToEnglishInputChannel");
}

}  // namespace corvel
