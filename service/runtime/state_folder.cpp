/*
 * Picks the state folder in a fixed order: a command-line option first, then a non-empty
 * environment value, then the default. An option given without a folder is the only failure, and
 * it leaves folder untouched.
 */
#include "service/runtime/state_folder.h"

namespace tarvo::tunnel {

bool chooseStateFolder(const std::vector<std::string>& args, const char* environmentValue,
                       const std::string& defaultFolder, std::string& folder, std::string& error) {
    static const std::string option = "--state-dir";
    // The scan starts at index 2, so the program name and the role argument are never read as the
    // option, and the first match wins. Example: {"svc", "--state-dir=/tmp/e"} has no index 2, so
    // the result is the default.
    for (size_t i = 2; i < args.size(); ++i) {
        std::string value;
        if (args[i] == option) {
            if (i + 1 >= args.size()) {
                error = "--state-dir needs a folder";
                return false;
            }
            value = args[i + 1];
        } else if (args[i].rfind(option + "=", 0) == 0) {
            value = args[i].substr(option.size() + 1);
        } else {
            continue;
        }
        // This catches both "--state-dir" followed by an empty argument and a bare "--state-dir=".
        if (value.empty()) {
            error = "--state-dir needs a folder";
            return false;
        }
        folder = value;
        return true;
    }
    if (environmentValue != nullptr && environmentValue[0] != '\0') {
        folder = environmentValue;
        return true;
    }
    folder = defaultFolder;
    return true;
}

}  // namespace tarvo::tunnel
