#pragma once

#include <string>
#include <vector>

namespace tarvo::tunnel {

// The environment variable that names the service's state folder.
inline constexpr const char* kStateFolderVariable = "TARVO_STATE_DIR";

// The state folder for this run: "--state-dir DIR" or "--state-dir=DIR" among the arguments
// after the first, else the environment variable when set and not empty, else the default.
// False with an error text when the option is given without a folder.
bool chooseStateFolder(const std::vector<std::string>& args, const char* environmentValue,
                       const std::string& defaultFolder, std::string& folder, std::string& error);

}  // namespace tarvo::tunnel
