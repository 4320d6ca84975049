/*
 * Converts standard-codec values to and from the flutter-driver's text notation: formatValue
 * renders an EncodableValue and parseValue reads one back. The text marks each type, so parsing
 * can pick the same variant again: int64 values carry an L suffix, doubles show a point or an
 * exponent, and typed lists get an i32, i64, f32 or f64 prefix. Parsing is a recursive descent by
 * one Parser over a string_view. Its single position advances as each piece is consumed, and its
 * error text records the first failure with its offset.
 */
#include "tools/value_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/hex.h"

namespace tarvo::flutter_standin {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Wraps text in double quotes. A quote or backslash gets a backslash before it, newline and tab
// become \n and \t, and other control bytes and 0x7f become \xHH; bytes from 0x80 up pass through
// unchanged. Every escape written here is one that parseStringText reads back; a carriage return,
// for example, becomes \x0d.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[5];
            // For example, byte 0x01 becomes \x01; that is four characters plus the terminator,
            // which fills the five-byte buffer.
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Renders a double that parseNumber reads back as the same double. nan, inf and -inf use the words
// parseNumber accepts, and finite values get the fewest significant digits that survive strtod,
// keeping %.17g when no shorter precision works.
std::string formatDouble(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string text = buffer;
    // Shortest form that reads back exactly.
    for (int precision = 1; precision < 17; ++precision) {
        // For example, 0.1 already reads back at precision 1 and gives 0.1, while 2.0 stops at 2
        // and gains .0 below.
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) {
            text = buffer;
            break;
        }
    }
    // Without a point or an exponent the text would parse as an integer, so 2 becomes 2.0; 1e+20
    // is left as it is because the exponent already marks a double.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Joins items with a comma and space between a type prefix and brackets; for example, prefix i32
// with items 1 and 2 gives i32[1, 2], and an empty prefix gives a plain list.
template <typename T, typename F>
std::string formatList(const char* prefix, const std::vector<T>& items, F format) {
    std::string out = std::string(prefix) + "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += format(items[i]);
    }
    return out + "]";
}

// Reads one value from text_ and moves position_ past everything it consumes. Each parse method
// starts at position_ and leaves it just after its value, and a failure returns nullopt up through
// every caller.
class Parser {
  public:
    Parser(std::string_view text, std::string* error) : text_(text), error_(error) {}

    // Succeeds only when nothing but whitespace follows the value; for example, 5 6 fails with
    // unexpected text at offset 2.
    std::optional<EncodableValue> parseWhole() {
        auto value = parse(0);
        skipSpace();
        if (value && position_ != text_.size()) {
            return fail("unexpected text after the value");
        }
        return value;
    }

  private:
    // Records the message with the current offset only while *error_ is still empty. The innermost
    // failure is therefore kept, and callers that pass nullopt upward add nothing.
    std::optional<EncodableValue> fail(const std::string& message) {
        if (error_ && error_->empty()) {
            *error_ = message + " at offset " + std::to_string(position_);
        }
        return std::nullopt;
    }

    void skipSpace() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r')) {
            ++position_;
        }
    }

    // Matches a literal at position_. substr clamps at the end of the text, so a word that would
    // run past the end simply does not match.
    bool consume(std::string_view word) {
        if (text_.substr(position_, word.size()) == word) {
            position_ += word.size();
            return true;
        }
        return false;
    }

    // depth counts list and map nesting, and parsing fails beyond 200 levels, which bounds the
    // recursion.
    std::optional<EncodableValue> parse(int depth) {
        if (depth > 200)
            return fail("nested too deeply");
        skipSpace();
        if (position_ >= text_.size())
            return fail("missing value");
        char c = text_[position_];
        // Keywords and typed-list prefixes are tried before the general cases, so bytes: and i32[
        // are never read as a number token and a [ reaching the check below starts a plain list.
        // Keywords match as prefixes, so in nullx the x is left for parseWhole or the enclosing
        // list to reject.
        if (consume("null"))
            return EncodableValue();
        if (consume("true"))
            return EncodableValue(true);
        if (consume("false"))
            return EncodableValue(false);
        if (consume("bytes:"))
            return parseBytes();
        if (consume("i32["))
            return parseNumbers<int32_t>();
        if (consume("i64["))
            return parseNumbers<int64_t>();
        if (consume("f32["))
            return parseNumbers<float>();
        if (consume("f64["))
            return parseNumbers<double>();
        if (c == '"')
            return parseString();
        if (c == '[')
            return parseList(depth);
        if (c == '{')
            return parseMap(depth);
        // Anything else, including a leading digit or minus sign, is read as a number token.
        return parseNumber();
    }

    // Collects the run of hex digits after bytes: and leaves to fromHex the judgement of whether
    // that run is valid.
    std::optional<EncodableValue> parseBytes() {
        size_t start = position_;
        while (position_ < text_.size() &&
               std::isxdigit(static_cast<unsigned char>(text_[position_]))) {
            ++position_;
        }
        auto bytes = fromHex(text_.substr(start, position_ - start));
        if (!bytes)
            return fail("bad hex in bytes:");
        return EncodableValue(std::move(*bytes));
    }

    // Starts at the opening quote, returns the decoded text and leaves position_ just past the
    // closing quote. \n, \t, \r and \xHH are decoded, and a backslash before any other character
    // keeps that character, so backslash-quote gives a quote.
    std::optional<std::string> parseStringText() {
        ++position_;  // opening quote
        std::string out;
        while (position_ < text_.size()) {
            char c = text_[position_++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (position_ >= text_.size())
                break;
            char e = text_[position_++];
            if (e == 'n') {
                out.push_back('\n');
            } else if (e == 't') {
                out.push_back('\t');
            } else if (e == 'r') {
                out.push_back('\r');
            } else if (e == 'x') {
                // The two characters after x must yield exactly one byte; the escape fails when
                // fewer characters remain or they are not hex.
                auto byte = fromHex(text_.substr(position_, 2));
                if (!byte || byte->size() != 1) {
                    fail("bad \\x escape");
                    return std::nullopt;
                }
                out.push_back(static_cast<char>((*byte)[0]));
                position_ += 2;
            } else {
                out.push_back(e);
            }
        }
        // Reached when the text ends before a closing quote, including right after a lone
        // backslash.
        fail("unterminated string");
        return std::nullopt;
    }

    std::optional<EncodableValue> parseString() {
        auto s = parseStringText();
        if (!s)
            return std::nullopt;
        return EncodableValue(std::move(*s));
    }

    // Reads items separated by commas until the closing bracket, allowing whitespace around them;
    // an empty list returns before the loop. A trailing comma, as in [1,], fails because the next
    // item finds no value.
    std::optional<EncodableValue> parseList(int depth) {
        ++position_;
        EncodableList list;
        skipSpace();
        if (consume("]"))
            return EncodableValue(std::move(list));
        while (true) {
            auto item = parse(depth + 1);
            if (!item)
                return std::nullopt;
            list.push_back(std::move(*item));
            skipSpace();
            if (consume("]"))
                return EncodableValue(std::move(list));
            if (!consume(","))
                return fail("expected , or ]");
        }
    }

    // Keys may be any value, lists and maps included, and they follow the same depth limit as
    // values.
    std::optional<EncodableValue> parseMap(int depth) {
        ++position_;
        EncodableMap map;
        skipSpace();
        if (consume("}"))
            return EncodableValue(std::move(map));
        while (true) {
            auto key = parse(depth + 1);
            if (!key)
                return std::nullopt;
            skipSpace();
            if (!consume(":"))
                return fail("expected :");
            auto value = parse(depth + 1);
            if (!value)
                return std::nullopt;
            // A repeated key replaces the earlier entry, so {1: 2, 1: 3} gives {1: 3}.
            map.insert_or_assign(std::move(*key), std::move(*value));
            skipSpace();
            if (consume("}"))
                return EncodableValue(std::move(map));
            if (!consume(","))
                return fail("expected , or }");
        }
    }

    // Takes the longest run of letters, digits, signs and points. 5L, -1.5e-3 and nan each come
    // back as one token, and so does 5x, which parseNumber then rejects.
    std::string numberToken() {
        size_t start = position_;
        while (position_ < text_.size()) {
            char c = text_[position_];
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
                ++position_;
            } else {
                break;
            }
        }
        return std::string(text_.substr(start, position_ - start));
    }

    // The token decides the type. nan, inf and -inf become doubles, and a trailing L forces int64.
    // A point or an e makes a double, and any other integer is int32 when it fits and int64 when
    // it does not.
    std::optional<EncodableValue> parseNumber() {
        std::string token = numberToken();
        if (token.empty())
            return fail("unexpected character");
        if (token == "nan")
            return EncodableValue(std::numeric_limits<double>::quiet_NaN());
        if (token == "inf")
            return EncodableValue(std::numeric_limits<double>::infinity());
        if (token == "-inf")
            return EncodableValue(-std::numeric_limits<double>::infinity());
        bool isLong = token.back() == 'L';
        if (isLong)
            token.pop_back();
        char* end = nullptr;
        errno = 0;
        // Only read as a double when no L was given; 1.5L goes to strtoll instead and fails at the
        // point.
        if (!isLong && token.find_first_of(".eE") != std::string::npos) {
            double d = std::strtod(token.c_str(), &end);
            // The whole token must be consumed, and an out-of-range value such as 1e999 sets errno
            // and fails.
            if (*end != '\0' || errno)
                return fail("bad number");
            return EncodableValue(d);
        }
        long long v = std::strtoll(token.c_str(), &end, 10);
        // The empty check covers a bare L, where strtoll consumes nothing and still leaves end at
        // the terminator; a lone minus sign fails because end stays on it.
        if (*end != '\0' || errno || token.empty())
            return fail("bad integer");
        // For example, 7 gives int32 7, 7L gives int64 7, and 3000000000 gives int64 because it
        // exceeds the int32 range.
        if (!isLong && v >= std::numeric_limits<int32_t>::min() &&
            v <= std::numeric_limits<int32_t>::max()) {
            return EncodableValue(static_cast<int32_t>(v));
        }
        return EncodableValue(static_cast<int64_t>(v));
    }

    // Reads the body of a typed list after its prefix and bracket, parsing each element as an
    // ordinary number and converting it to T with static_cast. For example, f32[1, 2.5] gives
    // floats 1 and 2.5, and f64[3] gives double 3.
    template <typename T>
    std::optional<EncodableValue> parseNumbers() {
        std::vector<T> items;
        skipSpace();
        if (consume("]"))
            return EncodableValue(std::move(items));
        while (true) {
            skipSpace();
            auto number = parseNumber();
            if (!number)
                return std::nullopt;
            if (const auto* i = std::get_if<int32_t>(&*number)) {
                items.push_back(static_cast<T>(*i));
            } else if (const auto* l = std::get_if<int64_t>(&*number)) {
                items.push_back(static_cast<T>(*l));
            } else {
                items.push_back(static_cast<T>(std::get<double>(*number)));
            }
            skipSpace();
            if (consume("]"))
                return EncodableValue(std::move(items));
            if (!consume(","))
                return fail("expected , or ]");
        }
    }

    // A view of the caller's text, so that text must outlive the Parser.
    std::string_view text_;
    // Receives the first error message; when it is null, failures only return nullopt.
    std::string* error_;
    // Offset of the next unread character, which error messages report.
    size_t position_ = 0;
};

}  // namespace

// Tries each variant in turn. Lists recurse through formatList, and maps print key: item pairs in
// the map's iteration order.
std::string formatValue(const EncodableValue& value) {
    if (value.IsNull())
        return "null";
    if (const auto* b = std::get_if<bool>(&value))
        return *b ? "true" : "false";
    if (const auto* i = std::get_if<int32_t>(&value))
        return std::to_string(*i);
    // The L suffix keeps the int64 type through parseValue even for small numbers: 5L parses back
    // as int64, and plain 5 as int32.
    if (const auto* l = std::get_if<int64_t>(&value))
        return std::to_string(*l) + "L";
    if (const auto* d = std::get_if<double>(&value))
        return formatDouble(*d);
    if (const auto* s = std::get_if<std::string>(&value))
        return quote(*s);
    if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&value))
        return "bytes:" + toHex(*u8);
    if (const auto* l32 = std::get_if<std::vector<int32_t>>(&value)) {
        return formatList("i32", *l32, [](int32_t v) { return std::to_string(v); });
    }
    if (const auto* l64 = std::get_if<std::vector<int64_t>>(&value)) {
        return formatList("i64", *l64, [](int64_t v) { return std::to_string(v); });
    }
    if (const auto* f32 = std::get_if<std::vector<float>>(&value)) {
        // Float elements widen to double before formatting, so the digits printed are the shortest
        // that reproduce the widened value.
        return formatList("f32", *f32, [](float v) { return formatDouble(v); });
    }
    if (const auto* f64 = std::get_if<std::vector<double>>(&value)) {
        return formatList("f64", *f64, [](double v) { return formatDouble(v); });
    }
    if (const auto* list = std::get_if<EncodableList>(&value)) {
        return formatList("", *list, [](const EncodableValue& v) { return formatValue(v); });
    }
    // Reached for map values, after each other type tested above has been ruled out.
    const auto& map = std::get<EncodableMap>(value);
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : map) {
        if (!first)
            out += ", ";
        first = false;
        out += formatValue(key) + ": " + formatValue(item);
    }
    return out + "}";
}

// Parses all of text as one value. On failure it returns nullopt and, when error is non-null and
// empty, stores the message with its offset; for example, [1 2] reports expected , or ] at offset
// 3.
std::optional<EncodableValue> parseValue(std::string_view text, std::string* error) {
    return Parser(text, error).parseWhole();
}

}  // namespace tarvo::flutter_standin
