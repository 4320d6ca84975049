/*
 * Table-driven checks of the whole argument path: each case gives a raw argv, the expected
 * converted arguments and the expected first link, run through ArgumentsFromCommandLine and then
 * FirstDeepLink. A second test checks the strict converter at code point boundaries and with an
 * embedded zero, and lists surrogate arrangements it must refuse.
 */
#include "app/shell/arguments.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(Arguments, ProgramNameDroppedEachElementConvertedFirstLinkChosen) {
    struct Case {
        std::vector<std::u16string> argv;
        std::vector<std::string> arguments;
        std::string link;
    };
    // An empty argv and one holding only the program name both give no arguments, because
    // conversion starts at index 1.
    const Case cases[] = {
        {{}, {}, ""},
        {{u"corvel.exe"}, {}, ""},
        {{u"corvel.exe", u"--x", u"tarvo://open?a=1", u"tarvo://open/b"},
         {"--x", "tarvo://open?a=1", "tarvo://open/b"},
         "tarvo://open?a=1"},
        // The bare prefix is a link; other cases of it and other schemes are not.
        {{u"c", u"TARVO://open", u"tarvo://opex", u"tarvo://open"},
         {"TARVO://open", "tarvo://opex", "tarvo://open"},
         "tarvo://open"},
        {{u"c", u" tarvo://open"}, {" tarvo://open"}, ""},
        // Non-ASCII text converts; an unpaired surrogate empties the element, link or not.
        {{u"c", u"tarvo://open/\u00e9\u4e2d\U0001F600"},
         {"tarvo://open/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
         "tarvo://open/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {{u"c", std::u16string(u"tarvo://open/") + char16_t(0xD800), u"tarvo://open/2"},
         {"", "tarvo://open/2"},
         "tarvo://open/2"},
        {{u"c", std::u16string(1, char16_t(0xDC00)) + u"x", u""}, {"", ""}, ""},
    };
    for (const auto& c : cases) {
        const auto arguments = ArgumentsFromCommandLine(c.argv);
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(FirstDeepLink(arguments), c.link);
    }
}

TEST(Arguments, StrictConversionRefusesOnlyUnpairedSurrogates) {
    EXPECT_EQ(Utf16ToUtf8Strict(u"\U0010FFFF"), "\xf4\x8f\xbf\xbf");
    EXPECT_EQ(Utf16ToUtf8Strict(u"\u07ff\u0800\uffff"), "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf");
    // The length is given explicitly so the zero stays inside the text instead of ending the
    // literal; it must pass through unchanged.
    EXPECT_EQ(Utf16ToUtf8Strict(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
    // A lone high surrogate, a high one followed by a plain letter, a low one before a high one,
    // and two high surrogates where only the second is paired.
    const std::u16string unpaired[] = {
        {char16_t(0xD83D)},
        {char16_t(0xD83D), u'a'},
        {char16_t(0xDE00), char16_t(0xD83D)},
        {u'a', char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
    };
    for (const auto& text : unpaired) {
        EXPECT_EQ(Utf16ToUtf8Strict(text), std::nullopt);
    }
}

}  // namespace
}  // namespace corvel
