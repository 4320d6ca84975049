#pragma once

#include <memory>
#include <string>

#include "tarvo/platform/control_channel.h"
#include "win.h"

namespace tarvo::platform {

// The pipe endpoint with its event creation replaced, so tests can make it fail: the function
// returns a new manual-reset event, or null with the thread's last error set.
std::unique_ptr<ChannelEndpoint> pipeChannelEndpoint(const std::string& address,
                                                     HANDLE (*createEvent)());

}  // namespace tarvo::platform
