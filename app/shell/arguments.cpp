#include "app/shell/arguments.h"

namespace corvel {

bool IsDeepLink(std::string_view text) {
    return text.starts_with(kDeepLinkPrefix);
}

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<std::string> ArgumentsFromCommandLine(const std::vector<std::u16string>& argv,
                                                  const WideToUtf8& convert) {
    std::vector<std::string> arguments;
    for (size_t i = 1; i < argv.size(); ++i) {
        arguments.push_back(convert(argv[i]).value_or(std::string()));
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
