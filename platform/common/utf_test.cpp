#include <gtest/gtest.h>

#include "tarvo/platform/text.h"

namespace tarvo::platform {
namespace {

// Runs against the native converter on each build, so the two systems must agree.
TEST(Utf, ConvertsBothWaysLikeTheSystem) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"C:/Logs", u"C:/Logs"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE9\x9C\x80\xE8\xA6\x81", u"\u9700\u8981"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf, MalformedInputBecomesReplacementNotFailure) {
    EXPECT_EQ(utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tarvo::platform
