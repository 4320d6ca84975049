/*
 * Checks the split-DNS rule helpers against literal expectations: domain and name-server
 * normalisation, single-quote doubling, rule and domain sets built from a Flutter call argument,
 * the exact PowerShell scripts and command line, and the cleaning and splitting of PowerShell
 * output. Most tests run a table of cases through one helper and stream the input or case name
 * after each expectation, so a failing row names itself. Results held as UTF-16 go through utf8
 * first, so expectations are written as plain string literals and print readably when they fail.
 */
#include "app/channels/dns_split_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "app/channels/channel_test_support.h"
#include "app/channels/channel_text.h"

namespace corvel {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::Map;
using testing::Strings;

// Uses the program's own Utf16ToUtf8, so the comparisons also depend on that conversion agreeing
// with the UTF-8 literals in the tables.
std::string utf8(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

TEST(DnsSplitRules, DomainNormalisation) {
    // Each input is normalised once per DomainUse: Set drops one trailing dot and Remove keeps it,
    // so "  Example.COM.  " gives ".example.com" and ".example.com.", while ".." gives "." and
    // "..".
    struct Case {
        const char* input;
        const char* forSet;
        const char* forRemove;
    };
    // A leading dot is added only when missing, only ASCII letters are lowered, blank input gives
    // empty, and the lone root "." survives both uses rather than being cut to nothing.
    const Case cases[] = {
        {"  Example.COM.  ", ".example.com", ".example.com."},
        {"a.com", ".a.com", ".a.com"},
        {".A.com", ".a.com", ".a.com"},
        {".", ".", "."},
        {"..", ".", ".."},
        {"", "", ""},
        {" \t\n ", "", ""},
        // Unicode blanks are trimmed too; only A to Z are lowered.
        {"\u3000\u00a0Ünï.CoM\u2003", ".Ünï.com", ".Ünï.com"},
        {"it's.com", ".it's.com", ".it's.com"},
        // A double quote would end the command-line argument that carries the script.
        {"a\".com", "", ""},
        {"\"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(NormalizeDomain(c.input, DomainUse::Set)), c.forSet) << c.input;
        EXPECT_EQ(utf8(NormalizeDomain(c.input, DomainUse::Remove)), c.forRemove) << c.input;
    }
    // The explicit length of 7 carries the embedded NUL into NormalizeDomain; a plain literal
    // would stop at the NUL and only test "a". A NUL anywhere makes the domain ignored.
    EXPECT_EQ(NormalizeDomain(std::string("a\0b.com", 7), DomainUse::Set), u"");
}

TEST(DnsSplitRules, NameServerNormalisation) {
    // Brackets are removed only as a pair and only after trimming, so a lone bracket stays; "[]"
    // leaves nothing and gives empty, and a double quote makes the server ignored just as it does
    // a domain.
    const std::pair<const char*, const char*> cases[] = {
        {" 10.0.0.53 ", "10.0.0.53"},
        {"[fd00::53]", "fd00::53"},
        {" [fd00::53] ", "fd00::53"},
        {"[fd00::53", "[fd00::53"},
        {"fd00::53]", "fd00::53]"},
        {"", ""},
        {"   ", ""},
        {"[]", ""},
        {"1.1.1.1\"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utf8(NormalizeNameServer(input)), expected) << input;
    }
}

TEST(DnsSplitRules, SingleQuotesAreDoubled) {
    // Each of the four typographic single quotes is doubled as it stands, not turned into an ASCII
    // apostrophe; empty text still yields a pair of quotes, so an empty value remains a valid
    // literal.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"", u"''"},
        {u"a.com", u"'a.com'"},
        {u"it's", u"'it''s'"},
        {u"''", u"''''''"},
        {u"\u2018\u2019\u201a\u201b", u"'\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b'"},
        // Typographic double quotes and the backtick are not single quotes to PowerShell.
        {u"\u201c`$x", u"'\u201c`$x'"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(QuoteForScript(input), expected) << utf8(input);
    }
}

// Flattens either outcome into one comparable string: an error as code and message, a rule set as
// "domain = server server;" per entry in map order, so the sort order of domains and servers is
// part of every expectation.
std::string describe(const std::variant<DnsRuleSet, ArgumentError>& built) {
    if (const auto* error = std::get_if<ArgumentError>(&built)) {
        return error->code + " " + error->message;
    }
    std::string out;
    for (const auto& [domain, servers] : std::get<DnsRuleSet>(built)) {
        out += utf8(domain) + " =";
        for (const auto& server : servers) {
            out += ' ';
            out += utf8(server);
        }
        out += ";";
    }
    return out;
}

TEST(DnsSplitRules, RuleSetFromTheCallArgument) {
    const EncodableValue config1 = Map({{"domain", EncodableValue(" Example.COM. ")},
                                        {"nameServer", Strings({"[fd00::53]", "10.0.0.53"})}});
    struct Case {
        const char* name;
        EncodableValue argument;
        const char* expected;
    };
    // Only a non-map argument or a missing or non-list "configurations" is an error. Entries that
    // are not maps, lack a usable string domain or end with no usable server are skipped silently;
    // "nameServer" may be one string or a list whose non-strings are dropped, and an empty or
    // fully skipped list is a success with no rules.
    const Case cases[] = {
        {"not a map", EncodableValue("x"), "INVALID_ARGUMENT Invalid arguments"},
        {"null", EncodableValue(), "INVALID_ARGUMENT Invalid arguments"},
        {"no configurations", Map({}), "INVALID_ARGUMENT Missing configurations"},
        {"configurations not a list", Map({{"configurations", EncodableValue("a")}}),
         "INVALID_ARGUMENT Missing configurations"},
        {"servers sorted and unbracketed",
         Map({{"configurations", EncodableValue(EncodableList{config1})}}),
         ".example.com = 10.0.0.53 fd00::53;"},
        {"one domain from two spellings merges its servers",
         Map({{"configurations", EncodableValue(EncodableList{
                                     Map({{"domain", EncodableValue("a.com")},
                                          {"nameServer", EncodableValue("2.2.2.2")}}),
                                     Map({{"domain", EncodableValue(".A.com")},
                                          {"nameServer", Strings({"1.1.1.1", "2.2.2.2"})}})})}}),
         ".a.com = 1.1.1.1 2.2.2.2;"},
        {"root, skipped and ignored entries",
         Map({{"configurations",
               EncodableValue(EncodableList{
                   Map({{"domain", EncodableValue(".")},
                        {"nameServer", EncodableValue("9.9.9.9")}}),
                   Map({{"domain", EncodableValue("  ")},
                        {"nameServer", EncodableValue("1.1.1.1")}}),
                   Map({{"domain", EncodableValue("b.com")}, {"nameServer", Strings({" ", "[]"})}}),
                   Map({{"domain", EncodableValue("c.com")}}),
                   Map({{"domain", EncodableValue(5)}, {"nameServer", EncodableValue("1.1.1.1")}}),
                   Map({{"domain", EncodableValue("q\".com")},
                        {"nameServer", EncodableValue("1.1.1.1")}}),
                   Map({{"domain", EncodableValue("d.com")},
                        {"nameServer", EncodableValue(EncodableList{EncodableValue(7),
                                                                    EncodableValue("4.4.4.4")})}}),
                   EncodableValue("not a map"), EncodableValue()})}}),
         ". = 9.9.9.9;.d.com = 4.4.4.4;"},
        {"nothing left", Map({{"configurations", EncodableValue(EncodableList{})}}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(BuildRuleSet(&c.argument)), c.expected) << c.name;
    }
    // A null pointer is answered exactly like an argument that is not a map.
    EXPECT_EQ(describe(BuildRuleSet(nullptr)), "INVALID_ARGUMENT Invalid arguments");
}

// Unlike BuildRuleSet, each failure has its own message and a list with nothing usable is an
// error, not an empty success.
TEST(DnsSplitRules, DomainSetFromTheCallArgument) {
    auto describeSet = [](const EncodableValue& argument) {
        const auto built = BuildDomainSet(&argument);
        if (const auto* error = std::get_if<ArgumentError>(&built)) {
            return error->code + " " + error->message;
        }
        std::string out;
        for (const auto& domain : std::get<DnsDomainSet>(built)) {
            out += utf8(domain) + ";";
        }
        return out;
    };
    // Wraps each raw value as the "domain" of its own configuration map, giving a well-formed
    // argument around it.
    auto domains = [](std::initializer_list<EncodableValue> items) {
        EncodableList list;
        for (const auto& item : items) {
            list.push_back(Map({{"domain", item}}));
        }
        return Map({{"configurations", EncodableValue(list)}});
    };
    // A non-map argument reads as a missing parameter, while a map without the key, or with a map
    // under it, reads as not a list.
    EXPECT_EQ(describeSet(EncodableValue(1)), "INVALID_ARGUMENT Missing configurations parameter");
    EXPECT_EQ(describeSet(Map({})), "INVALID_ARGUMENT Configurations must be a list");
    EXPECT_EQ(describeSet(Map({{"configurations", EncodableValue(Map({}))}})),
              "INVALID_ARGUMENT Configurations must be a list");
    // Blank, double-quoted and non-string domains all skip, leaving nothing to remove.
    EXPECT_EQ(
        describeSet(domains({EncodableValue(" "), EncodableValue("a\"b"), EncodableValue(3)})),
        "INVALID_ARGUMENT No valid domains to remove");
    // No trailing dot is dropped here, and no name server is needed.
    EXPECT_EQ(describeSet(domains({EncodableValue("Example.com."), EncodableValue("b.com"),
                                   EncodableValue(".B.COM")})),
              ".b.com;.example.com.;");
}

// Each domain gets its own try/catch that removes any rule already held for that exact namespace
// before adding the new one; a failure writes the error and exits with 1. Sections follow map
// order, so .b.com comes first although inserted second.
TEST(DnsSplitRules, SetScriptOneGuardedSectionPerDomain) {
    DnsRuleSet rules;
    rules[u".it's.com"] = {u"10.0.0.53", u"fd00::53"};
    rules[u".b.com"] = {u"1.1.1.1"};
    // Servers are each single-quoted and joined by commas without spaces; the domain is quoted
    // once in the filter and once in -Namespace.
    const std::string section1 =
        "try { $rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | "
        "Microsoft.PowerShell.Core\\Where-Object { "
        "$_.Namespace -eq '.b.com' }); if ($rules.Count -gt 0) { $rules | "
        "DnsClient\\Remove-DnsClientNrptRule -Force -ErrorAction Stop }; "
        "DnsClient\\Add-DnsClientNrptRule -Namespace "
        "'.b.com' -NameServers '1.1.1.1' } catch { Microsoft.PowerShell.Utility\\Write-Error $_; "
        "exit 1 }; ";
    // The apostrophe in .it's.com is doubled in both places the domain appears.
    const std::string section2 =
        "try { $rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | "
        "Microsoft.PowerShell.Core\\Where-Object { "
        "$_.Namespace -eq '.it''s.com' }); if ($rules.Count -gt 0) { $rules | "
        "DnsClient\\Remove-DnsClientNrptRule -Force -ErrorAction Stop }; "
        "DnsClient\\Add-DnsClientNrptRule -Namespace "
        "'.it''s.com' -NameServers '10.0.0.53','fd00::53' } catch { "
        "Microsoft.PowerShell.Utility\\Write-Error $_; exit 1 }; ";
    EXPECT_EQ(utf8(SetRulesScript(rules)), section1 + section2);
    // No rules give an empty script, not an empty try block.
    EXPECT_EQ(SetRulesScript({}), u"");
}

// Unlike the set script, all domains share one try block: each removal echoes its domain, one
// completion line is written at the end, and a failure reports the exception message and exits
// with 1. The trailing dot of .o'k.com. reaches the filter unchanged.
TEST(DnsSplitRules, RemoveScriptOneGuardedBlock) {
    EXPECT_EQ(utf8(RemoveRulesScript({u".a.com", u".o'k.com."})),
              "try { $rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | "
              "Microsoft.PowerShell.Core\\Where-Object { $_.Namespace -eq '.a.com' }); if "
              "($rules.Count -gt 0) { $rules | "
              "DnsClient\\Remove-DnsClientNrptRule -Force -ErrorAction Stop }; "
              "Microsoft.PowerShell.Utility\\Write-Output ('Removed rules "
              "for domain: ' + '.a.com'); $rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction "
              "SilentlyContinue | Microsoft.PowerShell.Core\\Where-Object { $_.Namespace -eq "
              "'.o''k.com.' }); if "
              "($rules.Count -gt 0) { $rules | DnsClient\\Remove-DnsClientNrptRule -Force "
              "-ErrorAction Stop "
              "}; Microsoft.PowerShell.Utility\\Write-Output ('Removed rules for domain: ' + "
              "'.o''k.com.'); Microsoft.PowerShell.Utility\\Write-Output "
              "'DNS规则删除完成' } catch { Microsoft.PowerShell.Utility\\Write-Error ('删除失败: ' "
              "+ $_.Exception.Message); "
              "exit 1 }");
}

// Every script ends up inside one double-quoted -Command argument, so a double quote anywhere in
// it would cut that argument short.
TEST(DnsSplitRules, ScriptsCarryNoDoubleQuote) {
    for (const std::u16string& script :
         {SetRulesScript({{u".a.com", {u"1.1.1.1"}}}), RemoveRulesScript({u".a.com"}),
          RepairScript(u"C:\\windows\\system32")}) {
        EXPECT_EQ(script.find(u'"'), std::u16string::npos) << utf8(script);
    }
}

// A cmdlet named without its module is looked up on PATH before its module loads: every
// Verb-Noun in what PowerShell runs carries its module's name.
TEST(DnsSplitRules, EveryCmdletIsModuleQualified) {
    for (const std::u16string& text :
         {SetRulesScript({{u".a.com", {u"1.1.1.1"}}}), RemoveRulesScript({u".a.com"}),
          RepairScript(u"C:\\windows\\system32"),
          PowerShellCommandLine(u"C:\\windows\\system32", u"")}) {
        const std::string script = utf8(text);
        size_t cmdlets = 0;
        // Looks for a hyphen with a letter before it and an uppercase letter after it, then walks
        // back over letters to the word's start; the bounds keep i - 1 and i + 1 inside the
        // string. Parameters such as " -ErrorAction" fail the letter-before test, and "-gt" fails
        // the uppercase-after test.
        for (size_t i = 1; i + 1 < script.size(); ++i) {
            if (script[i] != '-' || !std::isupper(static_cast<unsigned char>(script[i + 1])) ||
                !std::isalpha(static_cast<unsigned char>(script[i - 1]))) {
                continue;
            }
            size_t start = i;
            while (start > 0 && std::isalpha(static_cast<unsigned char>(script[start - 1]))) {
                --start;
            }
            // Only a word that starts in uppercase counts as Verb-Noun; in
            // "DnsClient\\Get-DnsClientNrptRule" the walk stops at 'G', whose preceding character
            // is the backslash required below.
            if (!std::isupper(static_cast<unsigned char>(script[start]))) {
                continue;
            }
            ++cmdlets;
            EXPECT_TRUE(start > 0 && script[start - 1] == '\\')
                << "unqualified: " << script.substr(start, 30) << " in " << script;
        }
        // Every text must hold at least one cmdlet, so a scan that matched nothing cannot pass;
        // even an empty script has the Out-Null of the prefix.
        EXPECT_GT(cmdlets, 0u) << script;
    }
}

// The program path is double-quoted as the first token, while the chcp path inside the script is
// single-quoted with its apostrophe doubled; the output encoding is set before chcp runs, and the
// script comes after Out-Null.
TEST(DnsSplitRules, PowerShellByFullPathWithTheScriptInOneArgument) {
    const std::u16string path = PowerShellPath(u"C:\\windows\\system32");
    EXPECT_EQ(path, u"C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
    // A trailing backslash on the system directory yields the same path, not a doubled separator.
    EXPECT_EQ(PowerShellPath(u"C:\\windows\\system32\\"), path);
    // A quote in the folder's name stays inside the single-quoted path.
    EXPECT_EQ(utf8(PowerShellCommandLine(u"C:\\o'dd\\system32\\",
                                         u"Microsoft.PowerShell.Utility\\Write-Output 'x'")),
              "\"C:\\o'dd\\system32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
              "-WindowStyle Hidden -NoLogo -NonInteractive -Command \"[Console]::OutputEncoding = "
              "[System.Text.Encoding]::UTF8; & 'C:\\o''dd\\system32\\chcp.com' 65001 | "
              "Microsoft.PowerShell.Core\\Out-Null; "
              "Microsoft.PowerShell.Utility\\Write-Output 'x'\"");
}

// Each expected value comes from two ECMAScript regexes, so CleanOutputLine must share their \s
// class, including tab, CR, vertical tab and form feed. A single white-space character is kept as
// it is: "a\tb" keeps its tab, while "a\t\tb" becomes "a b".
TEST(DnsSplitRules, OutputLineCleanedLikeTheTwoExpressions) {
    const std::string cases[] = {
        "",
        " ",
        "  a  ",
        "Name        : x",
        "a\tb",
        "a\t\tb",
        "a \t\r\v\fb",
        "\r",
        "x\r",
        " a b  c   d ",
        "\xe4\xb8\xad  \xe6\x96\x87",
        "Namespace   : {.a.com}\r",
    };
    const std::regex outer("^\\s+|\\s+$", std::regex::ECMAScript);
    const std::regex inner("\\s{2,}", std::regex::ECMAScript);
    for (const std::string& line : cases) {
        const std::string expected =
            std::regex_replace(std::regex_replace(line, outer, ""), inner, " ");
        EXPECT_EQ(CleanOutputLine(line), expected) << line;
    }
}

// Blocks hold cleaned, non-blank lines, each ending in "\n" even without a final newline; blank
// lines vanish and "\r\n" becomes "\n". A block starts only at a cleaned line beginning "Name : ",
// so "Name        :" qualifies once its spaces collapse, but "Name:" and "NameX :" do not.
TEST(DnsSplitRules, OutputBlocks) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> blocks;
    };
    const Case cases[] = {
        {"nothing", "", {}},
        {"blank lines only", "\r\n  \r\n\n", {}},
        {"one object",
         "\r\nName        : {abc}\r\nNamespace   : {.a.com}\r\n\r\n",
         {"Name : {abc}\nNamespace : {.a.com}\n"}},
        {"lines before the first object, then two objects",
         "Removed rules for domain: .a.com\nName : one\nNameServers : 1.1.1.1\n\nName : two\n",
         {"Removed rules for domain: .a.com\n", "Name : one\nNameServers : 1.1.1.1\n",
          "Name : two\n"}},
        {"a name line without its blank is not an object start",
         "Name: x\nNameX : y\n",
         {"Name: x\nNameX : y\n"}},
        {"no final newline", "a\nb", {"a\nb\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitOutputBlocks(c.output), c.blocks) << c.name;
    }
}

}  // namespace
}  // namespace corvel
