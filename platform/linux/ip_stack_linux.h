#pragma once

// Pieces of the rtnetlink IP stack that its tests reach directly.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform::netlink {

// The Windows codes the port promises, for an errno value and for a libnl error (either sign).
// Numbers without a fitting code become ERROR_GEN_FAILURE rather than passing through, since
// every small errno is also some unrelated Windows code.
uint32_t errnoToWindows(int error);
uint32_t nlErrorToWindows(int error);

using PollFunction = std::function<int(pollfd* fds, nfds_t count, int timeoutMs)>;

// Subscribes to one rtnetlink multicast group (RTNLGRP_*) and calls `handler` on its own thread
// once per burst of messages. When waiting for messages fails, `log` gets one line per run of
// failures (`kind` names the group in it) and the handler is called after each `retry` pause,
// since changes may have gone unseen. `poll` is the system's unless a test replaces it.
uint32_t watchChanges(int group, const std::string& kind, std::function<void()> handler,
                      std::function<void(const std::string&)> log,
                      std::unique_ptr<ChangeRegistration>& out, PollFunction poll = {},
                      std::chrono::milliseconds retry = std::chrono::seconds(1));

}  // namespace tarvo::platform::netlink
