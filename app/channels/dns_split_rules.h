#pragma once

// Split-DNS rules as the UI asks for them: normalised domains and name servers, the PowerShell
// scripts that apply them to the name resolution policy table, and PowerShell's output cut into
// one string per listed object. Pure logic, no process is started here.

#include <flutter/encodable_value.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel {

// Domain to its name servers, both ordered by UTF-16 code units.
using DnsRuleSet = std::map<std::u16string, std::set<std::u16string>>;
using DnsDomainSet = std::set<std::u16string>;

struct ArgumentError {
    std::string code;
    std::string message;
};

enum class DomainUse { Set, Remove };

// Empty when the domain is ignored: blank, or not carried safely in the command line.
std::u16string NormalizeDomain(std::string_view utf8, DomainUse use);
std::u16string NormalizeNameServer(std::string_view utf8);

// A PowerShell single-quoted string: every quote PowerShell takes as a single quote is doubled.
std::u16string QuoteForScript(std::u16string_view text);

std::variant<DnsRuleSet, ArgumentError> BuildRuleSet(const flutter::EncodableValue* argument);
std::variant<DnsDomainSet, ArgumentError> BuildDomainSet(const flutter::EncodableValue* argument);

std::u16string SetRulesScript(const DnsRuleSet& rules);
std::u16string RemoveRulesScript(const DnsDomainSet& domains);
// ipconfig and netsh by their full paths under the system directory.
std::u16string RepairScript(std::u16string_view systemDirectory);

// A program or folder under the system directory by full path, so that neither PATH, the
// application's folder nor the current one can put another in its place.
std::u16string SystemFilePath(std::u16string_view systemDirectory, std::u16string_view relative);
std::u16string PowerShellPath(std::u16string_view systemDirectory);
// PowerShell without profile, writing UTF-8 (chcp by full path), then the script, all in one
// double-quoted argument.
std::u16string PowerShellCommandLine(std::u16string_view systemDirectory,
                                     std::u16string_view script);

// One line of output: outer white space removed, inner runs of two or more collapsed to one.
std::string CleanOutputLine(std::string_view line);
// One string per object of PowerShell's list format (each starts at "Name : "), lines before
// the first object in a block of their own.
std::vector<std::string> SplitOutputBlocks(std::string_view output);

}  // namespace corvel
