#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// What the main window does with a link handed to it while running.
enum class DeepLinkRoute { Ignore, SendOnUri, KeepPending };

DeepLinkRoute RouteDeepLink(std::string_view url, bool deepLinkListening, bool channelExists);

// The "startListening" answer over the window's deep-link members: a forwarded link first,
// else the command-line link, which is handed out only once. Empty means null.
std::optional<std::string> StartListening(bool& deepLinkListening, std::string& pendingDeepLink,
                                          std::string& initialDeepLink);

}  // namespace corvel
