/*
 * Turns channel arguments into normalized name-resolution rules and builds the PowerShell text
 * that sets, removes or repairs them, then splits PowerShell's answer into blocks. Domains are
 * trimmed, lower-cased and given a leading dot. Name servers are trimmed and lose IPv6 brackets.
 * Both are rejected if they contain a double quote or NUL, and QuoteForScript single-quotes them
 * before they enter a script. Every cmdlet is module-qualified, and system tools run by absolute
 * path under the system directory. PowerShellCommandLine wraps a script in one double-quoted
 * -Command argument with UTF-8 output. CleanOutputLine and SplitOutputBlocks turn the returned
 * text into one string per rule.
 */
#include "app/channels/dns_split_rules.h"

#include "app/channels/channel_text.h"

namespace corvel {

namespace {

// The script travels inside one double-quoted argument: a double quote would end it and a NUL
// would cut the command line short.
bool fitsCommandLine(std::u16string_view text) {
    return text.find(u'"') == std::u16string_view::npos &&
           text.find(u'\0') == std::u16string_view::npos;
}

// Returns null both when the key is missing and when its value is not a string.
const std::string* stringIn(const flutter::EncodableMap& map, const char* key) {
    const auto it = map.find(flutter::EncodableValue(key));
    return it == map.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const flutter::EncodableList* configurationsIn(const flutter::EncodableMap& map) {
    const auto it = map.find(flutter::EncodableValue("configurations"));
    return it == map.end() ? nullptr : std::get_if<flutter::EncodableList>(&it->second);
}

// nameServer may be one string or a list. Non-string elements and servers that normalize to empty
// are dropped, and a missing key gives an empty list.
std::vector<std::u16string> nameServersOf(const flutter::EncodableMap& configuration) {
    std::vector<std::u16string> servers;
    const auto it = configuration.find(flutter::EncodableValue("nameServer"));
    if (it == configuration.end()) {
        return servers;
    }
    auto add = [&servers](const std::string& text) {
        std::u16string server = NormalizeNameServer(text);
        if (!server.empty()) {
            servers.push_back(std::move(server));
        }
    };
    if (const auto* text = std::get_if<std::string>(&it->second)) {
        add(*text);
    } else if (const auto* list = std::get_if<flutter::EncodableList>(&it->second)) {
        for (const flutter::EncodableValue& element : *list) {
            if (const auto* item = std::get_if<std::string>(&element)) {
                add(*item);
            }
        }
    }
    return servers;
}

// All rules whose namespace is the domain, listed with errors ignored, removed if there are any.
// Every cmdlet is called by its module-qualified name: an unqualified one whose module is not
// loaded yet is looked up on PATH first, so a program of that name there would run in its place.
std::u16string removeMatching(std::u16string_view quotedDomain) {
    // quotedDomain must already be quoted by QuoteForScript. @() makes Count work when zero or one
    // rule matches, and -ErrorAction Stop turns a failed removal into an exception for the
    // caller's try block.
    return u"$rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | "
           u"Microsoft.PowerShell.Core\\Where-Object { "
           u"$_.Namespace -eq " +
           std::u16string(quotedDomain) +
           u" }); if ($rules.Count -gt 0) { $rules | DnsClient\\Remove-DnsClientNrptRule -Force "
           u"-ErrorAction Stop }; ";
}

// These are the C-locale space bytes. Bytes 0x80 and above are never spaces, so UTF-8 sequences
// pass through untouched.
bool isByteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::u16string NormalizeDomain(std::string_view utf8, DomainUse use) {
    // For Set, " Example.COM. " becomes ".example.com". For Remove, the trailing dot stays, giving
    // ".example.com.". An empty or quote-bearing domain returns empty, and callers skip it.
    std::u16string domain = LowerAscii(TrimWide(Utf8ToUtf16(utf8)));
    if (domain.empty() || !fitsCommandLine(domain)) {
        return {};
    }
    // Only one trailing dot is removed. A lone "." becomes empty and is returned as ".".
    if (use == DomainUse::Set && domain.back() == u'.') {
        domain.pop_back();
        if (domain.empty()) {
            return u".";
        }
    }
    // Every non-empty result starts with exactly the dot it already had or one added here.
    if (domain.front() != u'.') {
        domain.insert(domain.begin(), u'.');
    }
    return domain;
}

std::u16string NormalizeNameServer(std::string_view utf8) {
    std::u16string server = TrimWide(Utf8ToUtf16(utf8));
    // "[::1]" becomes "::1". The brackets are removed only when both are present, and an all-space
    // input returns empty.
    if (server.size() >= 2 && server.front() == u'[' && server.back() == u']') {
        server = server.substr(1, server.size() - 2);
    }
    if (!fitsCommandLine(server)) {
        return {};
    }
    return server;
}

std::u16string QuoteForScript(std::u16string_view text) {
    std::u16string out = u"'";
    for (const char16_t c : text) {
        out.push_back(c);
        // Doubles apostrophes and the curly single quotes U+2018 to U+201B, which PowerShell also
        // treats as single quotes. For example, O'Neil becomes 'O''Neil'.
        if (c == u'\'' || (c >= 0x2018 && c <= 0x201B)) {
            out.push_back(c);
        }
    }
    out.push_back(u'\'');
    return out;
}

std::variant<DnsRuleSet, ArgumentError> BuildRuleSet(const flutter::EncodableValue* argument) {
    const auto* map = argument ? std::get_if<flutter::EncodableMap>(argument) : nullptr;
    if (!map) {
        return ArgumentError{"INVALID_ARGUMENT", "Invalid arguments"};
    }
    const flutter::EncodableList* configurations = configurationsIn(*map);
    if (!configurations) {
        return ArgumentError{"INVALID_ARGUMENT", "Missing configurations"};
    }
    DnsRuleSet rules;
    // Non-map entries, and entries lacking a usable domain or any server, are skipped silently. An
    // empty set is returned without error and yields an empty script.
    for (const flutter::EncodableValue& element : *configurations) {
        const auto* configuration = std::get_if<flutter::EncodableMap>(&element);
        if (!configuration) {
            continue;
        }
        const std::string* domainText = stringIn(*configuration, "domain");
        const std::u16string domain =
            domainText ? NormalizeDomain(*domainText, DomainUse::Set) : std::u16string();
        std::vector<std::u16string> servers = nameServersOf(*configuration);
        if (domain.empty() || servers.empty()) {
            continue;
        }
        // Entries that normalize to the same domain merge their servers into a single rule.
        rules[domain].insert(servers.begin(), servers.end());
    }
    return rules;
}

std::variant<DnsDomainSet, ArgumentError> BuildDomainSet(const flutter::EncodableValue* argument) {
    const auto* map = argument ? std::get_if<flutter::EncodableMap>(argument) : nullptr;
    if (!map) {
        return ArgumentError{"INVALID_ARGUMENT", "Missing configurations parameter"};
    }
    const flutter::EncodableList* configurations = configurationsIn(*map);
    if (!configurations) {
        return ArgumentError{"INVALID_ARGUMENT", "Configurations must be a list"};
    }
    DnsDomainSet domains;
    for (const flutter::EncodableValue& element : *configurations) {
        const auto* configuration = std::get_if<flutter::EncodableMap>(&element);
        const std::string* domainText =
            configuration ? stringIn(*configuration, "domain") : nullptr;
        if (!domainText) {
            continue;
        }
        std::u16string domain = NormalizeDomain(*domainText, DomainUse::Remove);
        if (!domain.empty()) {
            domains.insert(std::move(domain));
        }
    }
    // Unlike the rule set, an empty domain set is an error, so a removal never runs with nothing
    // to remove.
    if (domains.empty()) {
        return ArgumentError{"INVALID_ARGUMENT", "No valid domains to remove"};
    }
    return domains;
}

std::u16string SetRulesScript(const DnsRuleSet& rules) {
    std::u16string script;
    for (const auto& [domain, servers] : rules) {
        const std::u16string quoted = QuoteForScript(domain);
        std::u16string list;
        for (const std::u16string& server : servers) {
            if (!list.empty()) {
                list += u',';
            }
            list += QuoteForScript(server);
        }
        // Each domain's existing rules are removed before the new rule is added, so setting
        // replaces a rule rather than duplicating it. A failure writes the error and exits 1,
        // which ends the script before any later domain.
        script += u"try { " + removeMatching(quoted) +
                  u"DnsClient\\Add-DnsClientNrptRule -Namespace " + quoted + u" -NameServers " +
                  list + u" } catch { Microsoft.PowerShell.Utility\\Write-Error $_; exit 1 }; ";
    }
    return script;
}

std::u16string RemoveRulesScript(const DnsDomainSet& domains) {
    // One try covers all domains, so the first failed removal skips the rest and the completion
    // line.
    std::u16string script = u"try { ";
    for (const std::u16string& domain : domains) {
        const std::u16string quoted = QuoteForScript(domain);
        script += removeMatching(quoted) +
                  u"Microsoft.PowerShell.Utility\\Write-Output ('Removed rules for domain: ' + " +
                  quoted + u"); ";
    }
    script +=
        u"Microsoft.PowerShell.Utility\\Write-Output 'DNS规则删除完成' } catch { "
        u"Microsoft.PowerShell.Utility\\Write-Error ('删除失败: ' + "
        u"$_.Exception.Message); exit 1 }";
    return script;
}

std::u16string RepairScript(std::u16string_view systemDirectory) {
    const std::u16string ipconfig =
        QuoteForScript(SystemFilePath(systemDirectory, u"ipconfig.exe"));
    const std::u16string netsh = QuoteForScript(SystemFilePath(systemDirectory, u"netsh.exe"));
    // The script removes every name-resolution rule the system lists. $backup is only counted and
    // printed, and nothing re-adds it.
    return u"try { "
           u"$backup = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | "
           u"Microsoft.PowerShell.Utility\\Select-Object "
           u"Name, Namespace, NameServers); "
           u"Microsoft.PowerShell.Utility\\Write-Output ('Backed up ' + $backup.Count + ' DNS "
           u"rules'); "
           u"if ($backup.Count -gt 0) { DnsClient\\Get-DnsClientNrptRule -ErrorAction "
           u"SilentlyContinue | "
           u"DnsClient\\Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue }; "
           u"Microsoft.PowerShell.Utility\\Write-Output ('Removed ' + $backup.Count + ' DNS "
           u"rules'); "
           u"& " +
           ipconfig +
           u" /flushdns | Microsoft.PowerShell.Core\\Out-Null; "
           u"Microsoft.PowerShell.Utility\\Write-Output 'DNS cache flushed'; "
           u"& " +
           netsh +
           u" interface ip delete arpcache | Microsoft.PowerShell.Core\\Out-Null; "
           u"& " +
           netsh +
           u" winsock reset catalog | Microsoft.PowerShell.Core\\Out-Null; "
           u"Microsoft.PowerShell.Utility\\Write-Output 'Network caches reset'; "
           u"Microsoft.PowerShell.Management\\Restart-Service -Name Dnscache -Force -ErrorAction "
           u"SilentlyContinue; "
           u"Microsoft.PowerShell.Management\\Start-Service -Name Dnscache -ErrorAction "
           u"SilentlyContinue; "
           u"Microsoft.PowerShell.Utility\\Write-Output 'DNS client service restarted'; "
           u"$current = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue); "
           u"Microsoft.PowerShell.Utility\\Write-Output ('Current DNS rules count: ' + "
           u"$current.Count); "
           u"Microsoft.PowerShell.Utility\\Write-Output 'DNS components repair completed "
           u"successfully' "
           u"} catch { Microsoft.PowerShell.Utility\\Write-Error ('Repair failed: ' + "
           u"$_.Exception.Message); exit 1 }";
}

std::u16string SystemFilePath(std::u16string_view systemDirectory, std::u16string_view relative) {
    std::u16string path(systemDirectory);
    // Drops at most one trailing separator, so "C:\Sys\" and "C:\Sys" both give
    // "C:\Sys\netsh.exe".
    if (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) {
        path.pop_back();
    }
    return path + u"\\" + std::u16string(relative);
}

std::u16string PowerShellPath(std::u16string_view systemDirectory) {
    return SystemFilePath(systemDirectory, u"WindowsPowerShell\\v1.0\\powershell.exe");
}

std::u16string PowerShellCommandLine(std::u16string_view systemDirectory,
                                     std::u16string_view script) {
    // No profile: the user's profile scripts are the user's to change, and would run elevated.
    std::u16string line = u"\"";
    line += PowerShellPath(systemDirectory);
    // Everything after -Command forms one double-quoted argument, which is why a double quote is
    // rejected in domains and servers. Setting OutputEncoding and chcp 65001 makes the output
    // UTF-8 for runPowerShell's decoding.
    line +=
        u"\" -NoProfile -WindowStyle Hidden -NoLogo -NonInteractive -Command "
        u"\"[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; & ";
    line += QuoteForScript(SystemFilePath(systemDirectory, u"chcp.com"));
    line += u" 65001 | Microsoft.PowerShell.Core\\Out-Null; ";
    line += script;
    line += u'"';
    return line;
}

// Trims the ends, then collapses each run of two or more space bytes into one space. A single tab
// stays a tab, so "Name   :  x\r" becomes "Name : x".
std::string CleanOutputLine(std::string_view line) {
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && isByteSpace(line[begin])) {
        ++begin;
    }
    while (end > begin && isByteSpace(line[end - 1])) {
        --end;
    }
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end;) {
        size_t run = i;
        while (run < end && isByteSpace(line[run])) {
            ++run;
        }
        if (run - i >= 2) {
            out.push_back(' ');
            i = run;
        } else {
            out.push_back(line[i]);
            ++i;
        }
    }
    return out;
}

std::vector<std::string> SplitOutputBlocks(std::string_view output) {
    std::vector<std::string> blocks;
    std::string current;
    size_t start = 0;
    // Using <= processes the text after the last newline, or the whole output when there is none.
    // The empty line left by a trailing newline is skipped.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string line = CleanOutputLine(output.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        // Each "Name : " line starts a new block. Lines before the first such line form the first
        // block, and every kept line ends with "\n".
        if (line.rfind("Name : ", 0) == 0 && !current.empty()) {
            blocks.push_back(std::move(current));
            current.clear();
        }
        current += line + "\n";
    }
    if (!current.empty()) {
        blocks.push_back(std::move(current));
    }
    return blocks;
}

}  // namespace corvel
