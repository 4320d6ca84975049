#include "app/channels/environment_block.h"

#include <algorithm>

#include "app/channels/channel_text.h"

namespace corvel {

namespace {

// "=C:=C:\dir" names the hidden variable "=C:": the name's '=' is looked for past the first.
std::u16string_view nameOf(std::u16string_view entry) {
    return entry.substr(0, entry.find(u'=', 1));
}

std::u16string upperAscii(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

// The order Windows keeps a block in: by the upper-case name, code unit by code unit.
bool nameBefore(std::u16string_view a, std::u16string_view b) {
    return upperAscii(a) < upperAscii(b);
}

}  // namespace

std::u16string EnvironmentBlockWith(std::u16string_view block,
                                    const std::vector<EnvironmentVariable>& variables) {
    std::vector<std::u16string> entries;
    for (size_t start = 0; start < block.size();) {
        const size_t end = std::min(block.find(u'\0', start), block.size());
        if (end == start) {
            break;
        }
        const std::u16string_view entry = block.substr(start, end - start);
        const bool replaced =
            std::any_of(variables.begin(), variables.end(), [&](const EnvironmentVariable& v) {
                return EqualsIgnoringAsciiCase(nameOf(entry), v.first);
            });
        if (!replaced) {
            entries.emplace_back(entry);
        }
        start = end + 1;
    }
    for (const EnvironmentVariable& variable : variables) {
        const auto at = std::find_if(entries.begin(), entries.end(), [&](const std::u16string& e) {
            return nameBefore(variable.first, nameOf(e));
        });
        entries.insert(at, variable.first + u"=" + variable.second);
    }
    std::u16string out;
    for (const std::u16string& entry : entries) {
        out += entry;
        out += u'\0';
    }
    // An empty block is two NULs, not one.
    out += entries.empty() ? std::u16string(2, u'\0') : std::u16string(1, u'\0');
    return out;
}

std::vector<EnvironmentVariable> SystemChildEnvironment(const SystemFolders& folders) {
    const auto trimmed = [](std::u16string folder) {
        while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) {
            folder.pop_back();
        }
        return folder;
    };
    const std::u16string windows = trimmed(folders.windows);
    const std::u16string system = trimmed(folders.system);
    const std::u16string temp = windows + u"\\Temp";
    return {
        {u"ComSpec", system + u"\\cmd.exe"},
        // The system's own folders, as Windows sets up its own PATH.
        {u"PATH", system + u";" + windows + u";" + system + u"\\Wbem;" + system +
                      u"\\WindowsPowerShell\\v1.0\\"},
        {u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        // Windows PowerShell's own modules only: the user's module folders are the user's.
        {u"PSModulePath", system + u"\\WindowsPowerShell\\v1.0\\Modules"},
        {u"SystemDrive", windows.substr(0, 2)},
        {u"SystemRoot", windows},
        // The machine's temporary folder, not the user's.
        {u"TEMP", temp},
        {u"TMP", temp},
        {u"windir", windows},
    };
}

}  // namespace corvel
