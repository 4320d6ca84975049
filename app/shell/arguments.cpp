/*
 * Turns the UTF-16 command line into UTF-8 arguments and picks the first deep link.
 * ArgumentsFromCommandLine drops argv[0] and puts an empty string in place of any element the
 * strict converter refuses, so positions are kept. FirstDeepLink then scans the arguments in order
 * with IsDeepLink's case-sensitive prefix test.
 */
#include "app/shell/arguments.h"

#include "tarvo/platform/text.h"

namespace corvel {

bool IsDeepLink(std::string_view text) {
    return text.starts_with(kDeepLinkPrefix);
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text) {
    // An unpaired surrogate has no UTF-8 form: refused here rather than replaced.
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate followed by a low one is a valid pair, and its low half is skipped; for
        // example, D83D DE00 passes.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return tarvo::platform::utf16ToUtf8(text);
}

std::vector<std::string> ArgumentsFromCommandLine(const std::vector<std::u16string>& argv) {
    std::vector<std::string> arguments;
    for (size_t i = 1; i < argv.size(); ++i) {
        arguments.push_back(Utf16ToUtf8Strict(argv[i]).value_or(std::string()));
    }
    return arguments;
}

std::string FirstDeepLink(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (IsDeepLink(argument)) {
            return argument;
        }
    }
    return {};
}

}  // namespace corvel
