#include "service/logging/log_escape.h"

#include <gtest/gtest.h>

#include "service/logging/redact.h"

namespace tarvo::tunnel {
namespace {

using namespace std::string_literals;

TEST(LogEscape, ControlCharactersSeparatorsAndBrokenUtf8AreEscapedPerByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"user", "user"},
        {"token=abc", "token=abc"},
        {"C:\\Logs \"quoted\" {braces}", "C:\\Logs \"quoted\" {braces}"},
        {"user\n[tarvo-tunnel-svc] forged", "user\\x{0a}[tarvo-tunnel-svc] forged"},
        {"a\r\nb\tc", "a\\x{0d}\\x{0a}b\\x{09}c"},
        {"a\0b"s, "a\\x{00}b"},
        {"\x1b[31mred\x7f", "\\x{1b}[31mred\\x{7f}"},
        // Printable UTF-8 stays, a no-break space and U+2027 included.
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\xa7",
         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\xa7"},
        // NEL and the other C1 controls, the line and paragraph separators.
        {"a\xc2\x85"
         "b\xc2\x9b",
         "a\\x{c2}\\x{85}b\\x{c2}\\x{9b}"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\x{e2}\\x{80}\\x{a8}b\\x{e2}\\x{80}\\x{a9}"},
        // Not UTF-8: a stray byte, a lone continuation, an overlong form, a cut sequence, a
        // surrogate, a code point above U+10FFFF.
        {"\xff", "\\x{ff}"},
        {"\x80", "\\x{80}"},
        {"\xc0\xaf", "\\x{c0}\\x{af}"},
        {"\xe2\x80"
         "A",
         "\\x{e2}\\x{80}A"},
        {"\xe6\x97", "\\x{e6}\\x{97}"},
        {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
        {"\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escapeForLog(in), out) << out;
    }
}

// The sink redacts the escaped text: names, keys and addresses next to an escape must still be
// found, and ordinary text must come out as redaction alone makes it.
TEST(LogEscape, RedactionStillWorksOnEscapedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"user", "user"},
        {"token=abc", "token=<hidden>"},
        {"user\ntoken=abc", "user\\x{0a}token=<hidden>"},
        {"lost\n10.1.2.3", "lost\\x{0a}<ip>"},
        {"10.1.2.3\nnext", "<ip>\\x{0a}next"},
        {"a\tport=51820", "a\\x{09}port=<value>"},
        {"x\neyJhbGciOi.eyJzdWIi.c2ln", "x\\x{0a}<jwt>"},
        {"\x01"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
         "\\x{01}<key>"},
        {"token=abc\rsecret=def", "token=<hidden>"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(redactSecrets(escapeForLog(in)), out) << out;
    }
}

}  // namespace
}  // namespace tarvo::tunnel
