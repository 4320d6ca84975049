/*
 * Tests the text form of encodable values. Each listed text must parse and then format back to
 * exactly the same characters. The integer kind must follow an `L` suffix or the size of the
 * number. Empty, cut-off or multi-value text must be refused with a non-empty error.
 */
#include "tools/value_text.h"

#include <gtest/gtest.h>

namespace {

using tarvo::flutter_standin::formatValue;
using tarvo::flutter_standin::parseValue;

TEST(ValueText, ReadsBackWhatItWrites) {
    const char* texts[] = {
        "null",
        "true",
        "false",
        "5",
        "-2147483648",
        "5L",
        "4294967296L",
        "1.5",
        "-0.25",
        "1e+300",
        "\"\"",
        "\"a \\\"q\\\" \\\\ \\n \\x01 h\xc3\xa9\"",
        "bytes:00ff10",
        "i32[1, -2]",
        "i64[3]",
        "f32[1.5]",
        "f64[0.5, 2.0]",
        "[]",
        "[1, \"a\", [null]]",
        "{}",
        "{\"a\": {\"b\": [1L, 2.0]}, \"c\": false}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string error;
        auto value = parseValue(text, &error);
        ASSERT_TRUE(value) << error;
        // The comparison is exact, so spacing, quoting and escapes must match. The `é` stays as
        // raw UTF-8, while the control byte comes back as `\x01`.
        EXPECT_EQ(formatValue(*value), text);
    }
}

TEST(ValueText, KindsFollowTheText) {
    EXPECT_TRUE(std::holds_alternative<int32_t>(*parseValue("7", nullptr)));
    EXPECT_TRUE(std::holds_alternative<int64_t>(*parseValue("7L", nullptr)));
    // Without an `L`, 3000000000 does not fit in 32 bits and so becomes a 64-bit value, while
    // -2147483648 above still fits in 32 bits.
    EXPECT_TRUE(std::holds_alternative<int64_t>(*parseValue("3000000000", nullptr)));
    EXPECT_TRUE(std::holds_alternative<double>(*parseValue("7.0", nullptr)));
}

TEST(ValueText, RefusesWhatIsNotOneValue) {
    // These cover a misspelled word, an unclosed list, a missing colon, an unclosed string, two
    // values, an odd count of hex digits, and a number with trailing letters.
    for (const char* text : {"", "nul", "[1,", "{\"a\" 1}", "\"open", "1 2", "bytes:abc", "12x"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseValue(text, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
