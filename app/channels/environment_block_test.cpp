#include "app/channels/environment_block.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/channels/channel_text.h"

namespace corvel {
namespace {

// Blocks written with '|' for each NUL, so the cases read as one line.
std::u16string block(std::u16string_view text) {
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
    EXPECT_EQ(EnvironmentBlockWith(block(u"B=1|A=2||"), {}), block(u"B=1|A=2||"));
    EXPECT_EQ(EnvironmentBlockWith(u"", {}), block(u"||"));
}

}  // namespace
}  // namespace corvel
