/*
 * Checks EnvironmentBlockWith against hand-written blocks and SystemChildEnvironment against one
 * set of folders, then turns that environment into a block to show the order its entries end up
 * in. Blocks are spelled with '|' for each NUL, and block() turns them into real NULs before
 * comparing.
 */
#include "app/channels/environment_block.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/channels/channel_text.h"

namespace corvel {
namespace {

// Blocks written with '|' for each NUL, so the cases read as one line.
std::u16string block(std::u16string_view text) {
    // A literal with real NULs would be cut at its first NUL when it becomes a u16string_view, so
    // the NULs are swapped in only after the whole text is copied.
    std::u16string out(text);
    std::replace(out.begin(), out.end(), u'|', u'\0');
    return out;
}

TEST(EnvironmentBlock, VariableReplacedWhateverItsCaseAndKeptInOrder) {
    const std::vector<EnvironmentVariable> modules = {{u"PSModulePath", u"C:\\w\\Modules"}};
    struct Case {
        const char* name;
        std::u16string in;
        std::u16string out;
    };
    // In the second case the names compare as "PSMODULEPATH" and "P_X": 'S' (0x53) is below '_'
    // (0x5F), so the new entry goes before P_X, where lower-case 's' (0x73) would have put it
    // after. In the hidden-drive case the name is "=PSModulePath", and since '=' sorts below 'P'
    // the new entry lands after it.
    const Case cases[] = {
        {"every spelling of the name replaced, other entries as they were",
         u"=C:=C:\\x|ALLUSERSPROFILE=a|PATH=p|psmodulepath=C:\\Users\\u\\Documents|"
         u"PSMODULEPATH=x|SystemRoot=C:\\w||",
         u"=C:=C:\\x|ALLUSERSPROFILE=a|PATH=p|PSModulePath=C:\\w\\Modules|SystemRoot=C:\\w||"},
        {"absent: added in name order, upper case deciding ('S' before '_')", u"A=1|P_X=2|Z=3||",
         u"A=1|PSModulePath=C:\\w\\Modules|P_X=2|Z=3||"},
        {"names that only begin alike and values that hold the name are kept",
         u"PSModulePat=1|PSModulePathX=2|X=PSModulePath=y||",
         u"PSModulePat=1|PSModulePath=C:\\w\\Modules|PSModulePathX=2|X=PSModulePath=y||"},
        {"a hidden drive variable is not the name", u"=PSModulePath=x||",
         u"=PSModulePath=x|PSModulePath=C:\\w\\Modules||"},
        {"no final NUL", u"A=1", u"A=1|PSModulePath=C:\\w\\Modules||"},
        {"empty", u"", u"PSModulePath=C:\\w\\Modules||"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnvironmentBlockWith(block(c.in), modules), block(c.out)) << c.name;
    }
    // With no variables nothing is inserted and the kept entries are not sorted, so B still comes
    // before A; an empty block with no variables still gets its two NULs.
    EXPECT_EQ(EnvironmentBlockWith(block(u"B=1|A=2||"), {}), block(u"B=1|A=2||"));
    EXPECT_EQ(EnvironmentBlockWith(u"", {}), block(u"||"));
}

// The elevated child's whole environment comes from the system's folders: a PATH of system
// folders only, the system's modules, the machine's temporary folder.
TEST(EnvironmentBlock, SystemChildEnvironmentIsBuiltFromTheSystemFoldersAlone) {
    // Listed already in upper-case order (COMSPEC, PATH, PATHEXT, PSMODULEPATH, SYSTEMDRIVE,
    // SYSTEMROOT, TEMP, TMP, WINDIR), so inserting them one by one into an empty block keeps this
    // order.
    const std::vector<EnvironmentVariable> expected = {
        {u"ComSpec", u"D:\\Win\\System32\\cmd.exe"},
        {u"PATH",
         u"D:\\Win\\System32;D:\\Win;D:\\Win\\System32\\Wbem;"
         u"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\"},
        {u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        {u"PSModulePath", u"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\Modules"},
        {u"SystemDrive", u"D:"},
        {u"SystemRoot", u"D:\\Win"},
        {u"TEMP", u"D:\\Win\\Temp"},
        {u"TMP", u"D:\\Win\\Temp"},
        {u"windir", u"D:\\Win"},
    };
    EXPECT_EQ(SystemChildEnvironment({u"D:\\Win", u"D:\\Win\\System32"}), expected);
    // Trailing backslashes are trimmed from both folders, so the result matches the first call.
    EXPECT_EQ(SystemChildEnvironment({u"D:\\Win\\", u"D:\\Win\\System32\\"}), expected);
    // As a block: in the order Windows keeps, nothing else in it.
    EXPECT_EQ(EnvironmentBlockWith(u"", expected),
              block(u"ComSpec=D:\\Win\\System32\\cmd.exe|"
                    u"PATH=D:\\Win\\System32;D:\\Win;D:\\Win\\System32\\Wbem;"
                    u"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\|"
                    u"PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC|"
                    u"PSModulePath=D:\\Win\\System32\\WindowsPowerShell\\v1.0\\Modules|"
                    u"SystemDrive=D:|SystemRoot=D:\\Win|TEMP=D:\\Win\\Temp|TMP=D:\\Win\\Temp|"
                    u"windir=D:\\Win||"));
}

}  // namespace
}  // namespace corvel
