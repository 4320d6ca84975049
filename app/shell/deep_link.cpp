/*
 * Decides where a link handed to the running window goes, and builds the answer to the UI's first
 * request for a link from the pending and command-line links.
 */
#include "app/shell/deep_link.h"

#include "app/shell/arguments.h"

namespace corvel {

DeepLinkRoute RouteDeepLink(std::string_view url, bool deepLinkListening, bool channelExists) {
    if (!IsDeepLink(url)) {
        return DeepLinkRoute::Ignore;
    }
    // Sending needs both flags; a link that arrives earlier is returned as KeepPending for the
    // caller to store.
    return deepLinkListening && channelExists ? DeepLinkRoute::SendOnUri
                                              : DeepLinkRoute::KeepPending;
}

std::optional<std::string> StartListening(bool& deepLinkListening, std::string& pendingDeepLink,
                                          std::string& initialDeepLink) {
    deepLinkListening = true;
    std::string answer;
    // A forwarded link wins over the command-line one. For example, with pending b and initial a,
    // three calls return b, then a, then null.
    if (!pendingDeepLink.empty()) {
        answer = std::move(pendingDeepLink);
    } else {
        answer = std::move(initialDeepLink);
        // A moved-from string is left in an unspecified state, so it is cleared explicitly; this
        // is what makes the command-line link go out only once.
        initialDeepLink.clear();
    }
    pendingDeepLink.clear();
    if (answer.empty()) {
        return std::nullopt;
    }
    return answer;
}

}  // namespace corvel
