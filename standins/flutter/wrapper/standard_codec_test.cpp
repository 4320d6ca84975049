/*
 * Checks the standard message and method codecs against byte layouts written by hand. `encode` and
 * `decode` wrap the message codec, and `process` runs a reply envelope through a result and
 * records which callback fired. Message tests cover known encodings both ways, the size encoding
 * at its boundaries, refusal of malformed or truncated input and of deep nesting, and big integers
 * given as text. Method tests cover call encoding, success and error envelopes, and how each reply
 * shape reaches the result. A last test checks integer widening and string literals in
 * `EncodableValue`.
 */
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Joins byte pieces in order, so expected messages can be built from headers and text.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Dereferences the encoder's returned pointer, so every value given here must encode.
Bytes encode(const EncodableValue& value) {
    return *flutter::StandardMessageCodec::GetInstance().EncodeMessage(value);
}

// Returns null when the codec refuses the bytes. The tests rely on this for every malformed case.
std::unique_ptr<EncodableValue> decode(const Bytes& bytes) {
    return flutter::StandardMessageCodec::GetInstance().DecodeMessage(bytes);
}

struct Case {
    const char* name;
    EncodableValue value;
    Bytes bytes;
};

// Encodings written out by hand from the format: kind byte, little-endian scalars, sizes of one
// byte below 254, padding from the start of the message before doubles and typed lists.
std::vector<Case> knownEncodings() {
    // Examples of the padding rule from the message start: the double's kind byte sits at offset
    // 0, so seven zeros bring it to offset 8, followed by 1.0 in little-endian (`…f0 3f`). In the
    // int32 list the kind and count take offsets 0 and 1, so two zeros reach offset 4. In the
    // double inside a list, the kind `0x06` sits at offset 3, so four zeros reach 8. The nested
    // int32 list's count ends at offset 4, so no padding is needed.
    return {
        {"null", EncodableValue(), {0x00}},
        {"true", EncodableValue(true), {0x01}},
        {"false", EncodableValue(false), {0x02}},
        {"int32", EncodableValue(int32_t{-2}), {0x03, 0xfe, 0xff, 0xff, 0xff}},
        // A 64-bit integer is not padded: only doubles and typed lists are.
        {"int64",
         EncodableValue(int64_t{0x0102030405060708}),
         {0x04, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"double padded to 8",
         EncodableValue(1.0),
         {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"empty string", EncodableValue(std::string()), {0x07, 0x00}},
        {"utf-8 string", EncodableValue("h\xc3\xa9"), {0x07, 0x03, 'h', 0xc3, 0xa9}},
        {"byte list", EncodableValue(Bytes{1, 2, 3}), {0x08, 0x03, 1, 2, 3}},
        {"int32 list padded to 4",
         EncodableValue(std::vector<int32_t>{1, -1}),
         {0x09, 0x02, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"int64 list padded to 8",
         EncodableValue(std::vector<int64_t>{1}),
         {0x0a, 0x01, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"float64 list padded to 8",
         EncodableValue(std::vector<double>{0.5}),
         {0x0b, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}},
        {"float32 list padded to 4",
         EncodableValue(std::vector<float>{1.0f}),
         {0x0e, 0x01, 0, 0, 0, 0, 0x80, 0x3f}},
        {"empty int64 list still padded",
         EncodableValue(std::vector<int64_t>{}),
         {0x0a, 0x00, 0, 0, 0, 0, 0, 0}},
        {"list",
         EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("a")}),
         {0x0c, 0x02, 0x03, 1, 0, 0, 0, 0x07, 0x01, 'a'}},
        // The double's padding counts from the start of the message, not of the list.
        {"double inside a list",
         EncodableValue(EncodableList{EncodableValue(true), EncodableValue(2.0)}),
         {0x0c, 0x02, 0x01, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}},
        {"int32 list inside a list needs no padding at 4",
         EncodableValue(EncodableList{EncodableValue(std::vector<int32_t>{7})}),
         {0x0c, 0x01, 0x09, 0x01, 7, 0, 0, 0}},
        {"nested maps",
         EncodableValue(
             EncodableMap{{EncodableValue("a"),
                           EncodableValue(EncodableMap{{EncodableValue("b"), EncodableValue()}})},
                          {EncodableValue("c"), EncodableValue(EncodableList{})}}),
         {0x0d, 0x02, 0x07, 0x01, 'a', 0x0d, 0x01, 0x07, 0x01, 'b', 0x00, 0x07, 0x01, 'c', 0x0c,
          0x00}},
    };
}

// Each case is checked both ways: encoding must produce exactly these bytes, and decoding them
// must give back an equal value.
TEST(StandardMessageCodec, KnownEncodingsBothWays) {
    for (const Case& c : knownEncodings()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.value), c.bytes);
        auto decoded = decode(c.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.value);
    }
}

TEST(StandardMessageCodec, SizeEncodingAtItsBoundaries) {
    struct SizeCase {
        size_t size;
        Bytes header;
    };
    // Below 254 the size is one byte. From 254 to 65535 it is `0xfe` and then two little-endian
    // bytes. Above that it is `0xff` and then four. For example, 70000 is `0x00011170`, written
    // `70 11 01 00`.
    const SizeCase cases[] = {
        {253, {0x07, 0xfd}},
        {254, {0x07, 0xfe, 0xfe, 0x00}},
        {255, {0x07, 0xfe, 0xff, 0x00}},
        {65535, {0x07, 0xfe, 0xff, 0xff}},
        {65536, {0x07, 0xff, 0x00, 0x00, 0x01, 0x00}},
        {70000, {0x07, 0xff, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::string body(c.size, 'x');
        Bytes expected = concat({c.header, text(body)});
        EXPECT_EQ(encode(EncodableValue(body)), expected);
        auto decoded = decode(expected);
        ASSERT_TRUE(decoded);
        // Only the length is compared, because the header above already fixes the content as all
        // `x`.
        EXPECT_EQ(std::get<std::string>(*decoded).size(), c.size);
    }
    // Counts of lists use the same encoding, and padding follows the longer header.
    std::vector<int64_t> longs(254, 1);
    Bytes encoded = encode(EncodableValue(longs));
    ASSERT_GE(encoded.size(), 8u);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 8),
              (Bytes{0x0a, 0xfe, 0xfe, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(encoded.size(), 8u + 254 * 8);
}

TEST(StandardMessageCodec, MalformedInputIsRefusedWithoutCrashing) {
    // Every case is refused. This includes counts and sizes far larger than the remaining data,
    // kinds 15 and `0x80` that the codec does not know, and a complete null followed by an extra
    // byte, so a message must be exactly one value.
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"short int32", {0x03, 1, 0, 0}},
        {"short int64", {0x04, 1, 2, 3, 4, 5, 6, 7}},
        {"double missing its padding", {0x06, 0, 0}},
        {"short string", {0x07, 0x05, 'h'}},
        {"size cut inside its two bytes", {0x07, 0xfe, 0x01}},
        {"size cut inside its four bytes", {0x07, 0xff, 0x01, 0x00}},
        {"string size beyond the data", {0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 'a'}},
        {"list count beyond the data", {0x0c, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00}},
        {"map count beyond the data", {0x0d, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00}},
        {"int64 list count beyond the data", {0x0a, 0xff, 0xff, 0xff, 0xff, 0x1f, 0, 0}},
        {"map entry without value", {0x0d, 0x01, 0x00}},
        {"list with a missing element", {0x0c, 0x02, 0x00}},
        {"big integer as text cut short", {0x05, 0x02, '1'}},
        {"kind 15", {0x0f}},
        {"custom kind", {0x80}},
        {"trailing bytes", {0x00, 0x00}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode(bytes));
    }
}

// Kind 5 is decoded as a string holding the digits. Here `0x14` is 20 characters, a number too
// large even for 64 bits.
TEST(StandardMessageCodec, ABigIntegerAsTextIsReadAsItsString) {
    auto value = decode({0x05, 0x14, '1', '8', '4', '4', '6', '7', '4', '4', '0',
                         '7',  '3',  '7', '0', '9', '5', '5', '1', '6', '1', '6'});
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, EncodableValue("18446744073709551616"));
    // Inside a list, with the next element after it.
    value = decode({0x0c, 0x02, 0x05, 0x02, '-', '7', 0x01});
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, EncodableValue(EncodableList{EncodableValue("-7"), EncodableValue(true)}));
}

// Every proper prefix, starting with zero bytes, must be refused. The value mixes an int64, a
// double inside a list, a float32 list and a 300-character string with a three-byte size.
TEST(StandardMessageCodec, EveryProperPrefixOfAValueIsRefused) {
    EncodableValue value(
        EncodableMap{{EncodableValue("n"), EncodableValue(int64_t{-5})},
                     {EncodableValue("d"),
                      EncodableValue(EncodableList{EncodableValue(3.25), EncodableValue()})},
                     {EncodableValue("f"), EncodableValue(std::vector<float>{1.5f, 2.5f})},
                     {EncodableValue("s"), EncodableValue(std::string(300, 'q'))}});
    Bytes bytes = encode(value);
    for (size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(
            flutter::StandardMessageCodec::GetInstance().DecodeMessage(bytes.data(), length));
    }
    auto whole = decode(bytes);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, value);
}

TEST(StandardMessageCodec, NestingIsBounded) {
    // Each level is a one-element list (`0x0c 0x01`), and a null closes the innermost one.
    auto nested = [](int depth) {
        Bytes bytes;
        for (int i = 0; i < depth; ++i) {
            bytes.push_back(0x0c);
            bytes.push_back(0x01);
        }
        bytes.push_back(0x00);
        return bytes;
    };
    // Nesting 200 levels deep decodes, while 100000 is refused, so the depth limit lies somewhere
    // between the two.
    EXPECT_TRUE(decode(nested(200)));
    EXPECT_FALSE(decode(nested(100000)));
}

// --- method codec ---

const flutter::StandardMethodCodec& methodCodec() {
    return flutter::StandardMethodCodec::GetInstance();
}

struct Answer {
    std::string kind;
    std::optional<EncodableValue> value;
    std::string code;
    std::string message;
};

// Returns nullopt when the envelope is refused. Otherwise it records which callback ran and with
// what values. An empty `kind` would mean that no callback ran.
std::optional<Answer> process(const Bytes& reply) {
    Answer answer;
    flutter::MethodResultFunctions<EncodableValue> result(
        [&](const EncodableValue* value) {
            answer.kind = "success";
            // A success without a value leaves `value` empty, which the empty-reply check depends
            // on.
            if (value)
                answer.value = *value;
        },
        [&](const std::string& code, const std::string& message, const EncodableValue* details) {
            answer.kind = "error";
            answer.code = code;
            answer.message = message;
            if (details)
                answer.value = *details;
        },
        [&] { answer.kind = "not implemented"; });
    if (!methodCodec().DecodeAndProcessResponseEnvelope(reply.data(), reply.size(), &result)) {
        return std::nullopt;
    }
    return answer;
}

TEST(StandardMethodCodec, CallsAreTheNameThenTheArguments) {
    flutter::MethodCall<EncodableValue> withArguments(
        "onUri", std::make_unique<EncodableValue>("tarvo://open"));
    Bytes expected = concat({{0x07, 0x05}, text("onUri"), {0x07, 0x0c}, text("tarvo://open")});
    EXPECT_EQ(*methodCodec().EncodeMethodCall(withArguments), expected);

    flutter::MethodCall<EncodableValue> withoutArguments("startListening", nullptr);
    // Null arguments are still written, as the single null byte after the name.
    Bytes bare = concat({{0x07, 0x0e}, text("startListening"), {0x00}});
    EXPECT_EQ(*methodCodec().EncodeMethodCall(withoutArguments), bare);

    auto decoded = methodCodec().DecodeMethodCall(bare);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->method_name(), "startListening");
    ASSERT_NE(decoded->arguments(), nullptr);  // a null value, never a missing one
    EXPECT_TRUE(decoded->arguments()->IsNull());

    // These are refused: no bytes, a name that is not a string, a name with no arguments value
    // after it, and an extra value after the arguments.
    for (const Bytes& bad :
         {Bytes{}, Bytes{0x03, 1, 0, 0, 0, 0x00}, concat({{0x07, 0x01}, text("a")}),
          concat({{0x07, 0x01}, text("a"), {0x00, 0x00}})}) {
        EXPECT_FALSE(methodCodec().DecodeMethodCall(bad));
    }
}

TEST(StandardMethodCodec, Envelopes) {
    EncodableValue link("x");
    // A success envelope is the tag `0x00` followed by the value.
    EXPECT_EQ(*methodCodec().EncodeSuccessEnvelope(&link), (Bytes{0x00, 0x07, 0x01, 'x'}));
    // With no value, the null kind is written after the tag.
    EXPECT_EQ(*methodCodec().EncodeSuccessEnvelope(), (Bytes{0x00, 0x00}));
    // The padding of a double counts the envelope's leading byte.
    EncodableValue half(0.5);
    // The tag byte is at offset 0 and the kind at offset 1, so six zeros pad to offset 8, and 0.5
    // follows as `…e0 3f`.
    EXPECT_EQ(*methodCodec().EncodeSuccessEnvelope(&half),
              (Bytes{0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}));
    // An empty message goes out as null.
    EXPECT_EQ(*methodCodec().EncodeErrorEnvelope("code"),
              concat({{0x01, 0x07, 0x04}, text("code"), {0x00, 0x00}}));
    EncodableValue details(int32_t{5});
    EXPECT_EQ(*methodCodec().EncodeErrorEnvelope("code", "m", &details),
              concat({{0x01, 0x07, 0x04}, text("code"), {0x07, 0x01, 'm', 0x03, 5, 0, 0, 0}}));
}

TEST(StandardMethodCodec, RepliesReachTheResult) {
    auto success = process({0x00, 0x07, 0x01, 'x'});
    ASSERT_TRUE(success);
    EXPECT_EQ(success->kind, "success");
    EXPECT_EQ(success->value, EncodableValue("x"));

    auto empty = process({0x00, 0x00});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, "success");
    EXPECT_FALSE(empty->value);

    // A null message reaches the result as an empty string, and the details are passed through.
    auto error = process(concat({{0x01, 0x07, 0x01, 'E'}, {0x00}, {0x03, 9, 0, 0, 0}}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, "error");
    EXPECT_EQ(error->code, "E");
    EXPECT_EQ(error->message, "");
    EXPECT_EQ(error->value, EncodableValue(int32_t{9}));

    // A fourth element, the stack trace: text or null, and not passed on.
    for (const Bytes& trace : {concat({{0x07, 0x03}, text("at"), {'\n'}}), Bytes{0x00}}) {
        // The trace comes after the code, message and null details. The details stay empty, so
        // nothing from the trace reaches the result.
        auto traced = process(concat({{0x01, 0x07, 0x01, 'E'}, {0x07, 0x01, 'm'}, {0x00}, trace}));
        ASSERT_TRUE(traced);
        EXPECT_EQ(traced->kind, "error");
        EXPECT_EQ(traced->code, "E");
        EXPECT_EQ(traced->message, "m");
        EXPECT_FALSE(traced->value);
    }

    // An empty reply is the not-implemented answer, not a decoding failure.
    auto none = process({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, "not implemented");

    // These are refused: an unknown tag `0x02`, a success without a value, a success with an extra
    // byte, an error whose code is an int32, and an error that stops after its message.
    for (const Bytes& bad : {Bytes{0x02, 0x00}, Bytes{0x00}, Bytes{0x00, 0x00, 0x00},
                             Bytes{0x01, 0x03, 1, 0, 0, 0, 0x00, 0x00},
                             Bytes{0x01, 0x07, 0x01, 'E', 0x03, 1, 0, 0, 0, 0x00},
                             // a stack trace that is not text, or a fifth element
                             Bytes{0x01, 0x07, 0x01, 'E', 0x00, 0x00, 0x03, 1, 0, 0, 0},
                             Bytes{0x01, 0x07, 0x01, 'E', 0x00, 0x00, 0x00, 0x00}}) {
        EXPECT_FALSE(process(bad));
    }
}

TEST(EncodableValue, IntegersWidenAndLiteralsAreStrings) {
    // A 32-bit value is widened by `LongValue` to the same number.
    EXPECT_EQ(EncodableValue(int32_t{-3}).LongValue(), -3);
    EXPECT_EQ(EncodableValue(int64_t{1} << 40).LongValue(), int64_t{1} << 40);
    // A string literal becomes a `std::string` alternative, not a `bool`.
    EXPECT_TRUE(std::holds_alternative<std::string>(EncodableValue("text")));
    EXPECT_TRUE(EncodableValue().IsNull());
}

}  // namespace
