#pragma once

#include <string>
#include <vector>

namespace corvel {

// A console of its own for a run under a debugger, with the standard streams on it.
void CreateAndAttachConsole();

// The command line's arguments after the program name, as UTF-8; an element that is not valid
// UTF-16 becomes empty, and a command line that cannot be split gives none.
std::vector<std::string> GetCommandLineArguments();

}  // namespace corvel
