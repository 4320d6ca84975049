/*
 * Drives the deep-link routing and the startListening answer through scripted steps, using a
 * struct that mirrors how the main window stores, sends and hands out links. Each case starts from
 * a fresh window with its own command-line link. It then runs forwards, listen calls with their
 * expected answers, and checks of what has been sent to the UI so far. A second test checks that
 * sending needs both the listening flag and a channel.
 */
#include "app/shell/deep_link.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace corvel {
namespace {

// The main window's deep-link members driven the way the window drives them.
struct Window {
    std::string initialDeepLink;
    bool deepLinkListening = false;
    std::string pendingDeepLink;
    bool channelExists = true;
    std::vector<std::string> sentOnUri;

    // It has the same three outcomes as the main window's handler, but records sends in sentOnUri
    // instead of calling a channel.
    void Forward(const std::string& url) {
        switch (RouteDeepLink(url, deepLinkListening, channelExists)) {
            case DeepLinkRoute::Ignore:
                break;
            case DeepLinkRoute::SendOnUri:
                sentOnUri.push_back(url);
                break;
            case DeepLinkRoute::KeepPending:
                // This is an assignment, so a second pending link replaces the first, as the
                // "later of two" case expects.
                pendingDeepLink = url;
                break;
        }
    }
    std::optional<std::string> Listen() {
        return StartListening(deepLinkListening, pendingDeepLink, initialDeepLink);
    }
};

struct Forward {
    std::string url;
};
struct Listen {
    std::optional<std::string> answer;
};
struct ExpectOnUri {
    std::vector<std::string> urls;
};
using Step = std::variant<Forward, Listen, ExpectOnUri>;

TEST(DeepLink, ForwardedAndCommandLineLinksReachTheUiOnce) {
    struct Case {
        const char* name;
        std::string initial;
        std::vector<Step> steps;
    };
    // In the fifth case, b is held and the first listen returns b while keeping a. After that, c
    // goes straight out, and the next two listens return a and then null.
    const Case cases[] = {
        {"no link at all", "", {Listen{std::nullopt}, Listen{std::nullopt}}},
        {"command-line link handed out once",
         "tarvo://open/a",
         {Listen{"tarvo://open/a"}, Listen{std::nullopt}, ExpectOnUri{{}}}},
        {"pending link first, then the command-line link",
         "tarvo://open/a",
         {Forward{"tarvo://open/b"}, Listen{"tarvo://open/b"}, Listen{"tarvo://open/a"},
          Listen{std::nullopt}}},
        {"the later of two pending links wins",
         "",
         {Forward{"tarvo://open/1"}, Forward{"tarvo://open/2"}, Listen{"tarvo://open/2"},
          Listen{std::nullopt}}},
        {"after listening a link goes out at once; the unclaimed command-line link stays",
         "tarvo://open/a",
         {Forward{"tarvo://open/b"}, Listen{"tarvo://open/b"}, Forward{"tarvo://open/c"},
          ExpectOnUri{{"tarvo://open/c"}}, Listen{"tarvo://open/a"}, Listen{std::nullopt}}},
        {"texts that are not links are dropped",
         "",
         {Forward{"TARVO://open/x"}, Forward{"https://x"}, Forward{""}, Listen{std::nullopt},
          Forward{"tarvo://ope"}, ExpectOnUri{{}}}},
        {"the bare prefix is a link", "", {Forward{"tarvo://open"}, Listen{"tarvo://open"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        window.initialDeepLink = c.initial;
        for (const auto& step : c.steps) {
            if (const auto* f = std::get_if<Forward>(&step)) {
                window.Forward(f->url);
            } else if (const auto* l = std::get_if<Listen>(&step)) {
                // Every listen, whatever it returns, must leave the window listening and the
                // pending slot empty.
                EXPECT_EQ(window.Listen(), l->answer);
                EXPECT_TRUE(window.deepLinkListening);
                EXPECT_EQ(window.pendingDeepLink, "");
            } else {
                EXPECT_EQ(window.sentOnUri, std::get<ExpectOnUri>(step).urls);
            }
        }
    }
}

// Only listening together with an existing channel sends; either flag alone still holds the link.
TEST(DeepLink, ListeningWithoutAChannelKeepsTheLinkPending) {
    EXPECT_EQ(RouteDeepLink("tarvo://open/x", true, false), DeepLinkRoute::KeepPending);
    EXPECT_EQ(RouteDeepLink("tarvo://open/x", false, true), DeepLinkRoute::KeepPending);
    EXPECT_EQ(RouteDeepLink("tarvo://open/x", true, true), DeepLinkRoute::SendOnUri);
}

}  // namespace
}  // namespace corvel
