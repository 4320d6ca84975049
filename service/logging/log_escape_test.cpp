#include "service/logging/log_escape.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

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
        // An escaped tab, CR or LF separates as the byte does: between a name and its "=" or
        // ":", after it, and at the end of a value.
        {"token=abc\rsecret=def", "token=<hidden>\\x{0d}secret=<hidden>"},
        {"token\t=abc", "token=<hidden>"},
        {"Password \t:\t x1", "Password=<hidden>"},
        {"port\t\t=51820\tmtu=1420", "port=<value>\\x{09}mtu=1420"},
        {"host=abc\tport =1", "host=<hidden>\\x{09}port=<value>"},
        {"host=abc\tpeer(a b)", "host=<hidden>\\x{09}peer(<hidden>)"},
        {"token=abc\ntoken : def", "token=<hidden>\\x{0a}token=<hidden>"},
        // An empty value stays empty, and a separator that is no blank still stops the name.
        {"token=\t", "token=\\x{09}"},
        {"token=\t;x", "token=\\x{09};x"},
        {"token\n=abc", "token\\x{0a}=abc"},
        {"token\x01=abc", "token\\x{01}=abc"},
        // No escape joins the words around it into a name, nor makes a longer word one.
        {"to\tken=abc", "to\\x{09}ken=abc"},
        {"hostname\t=x", "hostname\\x{09}=x"},
        {"local\tport=51820", "local\\x{09}port=<value>"},
        // Text that already holds an escape reads as the byte it stands for.
        {"token\\x{09}=abc", "token=<hidden>"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(redactSecrets(escapeForLog(in)), out) << out;
    }
}

// Escaping first must hide exactly what redacting the raw line hides: for random lines made of
// names, separators, values and bytes the escape rewrites, redacting the escaped line gives the
// escaped form of the redacted raw line, step by step and as a whole. Lines that already hold
// an escape's text are left out: there the escape's reading is the one that counts.
TEST(LogEscape, RedactingTheEscapedLineHidesWhatTheRawLineHides) {
    const std::string pieces[] = {"token",
                                  "Host",
                                  "PORT",
                                  "id",
                                  "ip",
                                  "ids",
                                  "dns",
                                  "password",
                                  "privateKey",
                                  "rawPort",
                                  "hostname",
                                  "endpointIp",
                                  "local",
                                  "=",
                                  ":",
                                  " ",
                                  "\t",
                                  "\t\t",
                                  "\r",
                                  "\n",
                                  "\r\n",
                                  ",",
                                  ";",
                                  "|",
                                  ".",
                                  "/",
                                  "(",
                                  ")",
                                  "[",
                                  "]",
                                  "-",
                                  "_",
                                  "\\",
                                  "abc",
                                  "x1",
                                  "10",
                                  "7",
                                  "1.2.3.4",
                                  "10.0.0.1/24",
                                  "fe80::1",
                                  "peer(",
                                  "eyJ",
                                  "eyJhbGciOi.eyJzdWIi.c2ln",
                                  "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=",
                                  "\x01",
                                  "\x1b[31m",
                                  "\x7f",
                                  "\0"s,
                                  "caf\xc3\xa9",
                                  "\xe6\x97\xa5",
                                  "\xc2\x85",
                                  "\xe2\x80\xa8",
                                  "\xff",
                                  "\x80",
                                  "\xe2\x80"};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 16);
    for (int line = 0; line < 40000; ++line) {
        std::string raw;
        for (int n = length(random); n > 0; --n) {
            raw += pieces[pick(random)];
        }
        if (raw.find("\\x{") != std::string::npos) {
            continue;
        }
        const std::string escaped = escapeForLog(raw);
        const std::string expected = escapeForLog(redactSecrets(raw));
        ASSERT_EQ(redactSecrets(escaped), expected) << "raw line: " << escaped;
        for (const RedactStep step : kRedactSteps) {
            ASSERT_EQ(applyRedactStep(step, escaped), escapeForLog(applyRedactStep(step, raw)))
                << "step " << static_cast<int>(step) << ", raw line: " << escaped;
        }
    }
}

}  // namespace
}  // namespace tarvo::tunnel
