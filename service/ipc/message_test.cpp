/*
 * Tests the payload codec in four ways: a table of accepted and rejected payloads, a byte-exact
 * encoding with its frame header, a round trip of a blob holding separators and arbitrary bytes,
 * and the field lookups. Payload text is written with '|' and turned into 0x1F by wire before it
 * reaches the codec.
 */
#include "service/ipc/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::tunnel {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Payloads are written with '|' for the 0x1F separator.
std::string wire(std::string text) {
    // Replaces every '|', so a test payload cannot hold a literal '|' byte.
    std::replace(text.begin(), text.end(), '|', '\x1F');
    return text;
}

TEST(MessageCodec, DecodesPayloadsAsSpecifiedOrRejectsThem) {
    struct Expected {
        std::string type;
        Fields fields;
        std::string blob;
    };
    struct Case {
        std::string payload;
        std::optional<Expected> expected;  // nullopt: malformed
    };
    // A trailing separator is accepted ("stop|"), but an empty segment between separators is not.
    // A blob segment ends the parse wherever it appears, so segments after it belong to the blob.
    // "t|blob=" decodes to an empty blob.
    const Case cases[] = {
        {"getState", Expected{"getState", {}, ""}},
        {"stop|", Expected{"stop", {}, ""}},
        {"t|k=v", Expected{"t", {{"k", "v"}}, ""}},
        {"t|k=v|", Expected{"t", {{"k", "v"}}, ""}},
        {"t|=v", Expected{"t", {{"", "v"}}, ""}},
        {"t|k=", Expected{"t", {{"k", ""}}, ""}},
        {"t|k=a=b", Expected{"t", {{"k", "a=b"}}, ""}},
        {"t|k=1|k=2", Expected{"t", {{"k", "1"}, {"k", "2"}}, ""}},
        {"t|blobby=1", Expected{"t", {{"blobby", "1"}}, ""}},
        {"t|k=v|blob=x|a=b|", Expected{"t", {{"k", "v"}}, "x|a=b|"}},
        {"t|blob=", Expected{"t", {}, ""}},
        {"", std::nullopt},
        {"|", std::nullopt},
        {"|k=v", std::nullopt},
        {"t||k=v", std::nullopt},
        {"t|noequals|k=v", std::nullopt},
        {"t|k=v|noequals", std::nullopt},
        {"t|blob", std::nullopt},
        {"t|blo", std::nullopt},
    };
    for (const auto& c : cases) {
        // Preloaded with a stale type, field and blob, so each accepted case also shows that
        // decoding replaces the message rather than merging into it.
        Message m;
        m.type = "stale";
        m.add("old", "1");
        m.blob = {1};
        // The expected blob also goes through wire, so a '|' in an expected blob stands for a 0x1F
        // byte.
        const bool ok = decodeMessage(bytes(wire(c.payload)), m);
        ASSERT_EQ(ok, c.expected.has_value()) << c.payload;
        if (ok) {
            EXPECT_EQ(m.type, c.expected->type) << c.payload;
            EXPECT_EQ(m.fields, c.expected->fields) << c.payload;
            EXPECT_EQ(m.blob, bytes(wire(c.expected->blob))) << c.payload;
        }
    }
}

TEST(MessageCodec, EncodesTheResponseExampleAndItsFrameLength) {
    Message m;
    m.type = "response";
    m.add("ok", "1").add("accepted", "1");
    const std::vector<uint8_t> payload = encodeMessage(m);
    EXPECT_EQ(payload, bytes(wire("response|ok=1|accepted=1")));
    // 8 bytes of type, 5 for the separator and ok=1, and 11 for the separator and accepted=1.
    ASSERT_EQ(payload.size(), 24u);

    uint8_t header[kFrameHeaderSize];
    encodeFrameLength(static_cast<uint32_t>(payload.size()), header);
    // Little-endian: 24 is 0x18 in the first byte and zeros above it.
    EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x18, 0, 0, 0}));
    EXPECT_EQ(decodeFrameLength(header), 24u);

    // 0x10 in the third byte is 16 * 65536 = 1048576, the payload limit.
    const uint8_t largest[kFrameHeaderSize] = {0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(decodeFrameLength(largest), kMaxFramePayload);
    const uint8_t top[kFrameHeaderSize] = {0xFF, 0xFF, 0xFF, 0xFF};
    // decodeFrameLength applies no limit; all bits set decode to the full 32-bit value.
    EXPECT_EQ(decodeFrameLength(top), 0xFFFFFFFFu);
}

TEST(MessageCodec, BlobWithSeparatorsAndAnyBytesSurvivesARoundTrip) {
    Message m;
    m.type = "applyConfig";
    m.add("provider", "wireguard").add("k", "a=b");
    // Starts and ends with 0x1F and holds a NUL, 0xFF and "k=v", none of which decoding may split
    // off or turn into a field.
    m.blob = {0x1F, 'k', '=', 'v', 0x00, 0xFF, 0x1F};
    Message back;
    ASSERT_TRUE(decodeMessage(encodeMessage(m), back));
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.fields, m.fields);
    EXPECT_EQ(back.blob, m.blob);

    m.blob.clear();  // no blob, no blob segment
    // The value a=b is written as is and comes back whole, because decoding splits at the first
    // '='.
    EXPECT_EQ(encodeMessage(m), bytes(wire("applyConfig|provider=wireguard|k=a=b")));
}

TEST(MessageFields, FirstMatchWinsAndPresenceIsDistinctFromEmpty) {
    Message m;
    m.add("k", "first").add("k", "second").add("empty", "");
    EXPECT_EQ(getField(m, "k"), "first");
    EXPECT_EQ(getField(m, "missing"), "");
    EXPECT_EQ(getField(m, "K"), "");  // byte for byte, no case folding
    EXPECT_EQ(findField(m, "empty"), std::optional<std::string>(""));
    EXPECT_EQ(findField(m, "missing"), std::nullopt);
}

TEST(MessageFields, IntFieldsParseLikeStrtollOrFallBack) {
    constexpr int64_t kDefault = 42;
    struct Case {
        std::optional<std::string> value;  // nullopt: key absent
        int64_t expected;
    };
    // Leading whitespace and a sign are accepted as strtoll accepts them. The exact int64 limits
    // parse, and one past the maximum falls back to the default.
    const Case cases[] = {
        {"12", 12},
        {"12abc", 12},
        {" -7", -7},
        {"+5", 5},
        {"abc", kDefault},
        {"-", kDefault},
        {"", kDefault},
        {std::nullopt, kDefault},
        {"1234567890123456789012345", kDefault},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", kDefault},
    };
    for (const auto& c : cases) {
        Message m;
        if (c.value) {
            m.add("n", *c.value);
        }
        EXPECT_EQ(getIntField(m, "n", kDefault), c.expected) << c.value.value_or("(absent)");
    }
}

}  // namespace
}  // namespace tarvo::tunnel
