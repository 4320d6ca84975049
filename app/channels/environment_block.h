#pragma once

// The environment a child process gets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel {

// Name and value; the name holds no '=' past its first character and neither holds a NUL.
using EnvironmentVariable = std::pair<std::u16string, std::u16string>;

// An environment block ("NAME=value" strings, each ended by a NUL, the block by one more NUL) with
// every entry of each variable's name, whatever its case, replaced by one entry of the given
// value at its place in the block's order (names compared case-insensitively). The block may end
// without its final NUL; the result always has it.
std::u16string EnvironmentBlockWith(std::u16string_view block,
                                    const std::vector<EnvironmentVariable>& variables);

// Where Windows lives, as the system reports it (never taken from our environment, which the
// user can set).
struct SystemFolders {
    std::u16string windows;  // C:\Windows
    std::u16string system;   // C:\Windows\System32
};

// The whole environment of a program we start elevated, built from nothing: the variables
// Windows programs expect, each pointing into the system's own folders. Nothing of ours is
// passed on: a user's PATH folder, module folder or profiler variables (COR_ENABLE_PROFILING,
// COR_PROFILER, COR_PROFILER_PATH) would otherwise put the user's code into an elevated
// process.
std::vector<EnvironmentVariable> SystemChildEnvironment(const SystemFolders& folders);

}  // namespace corvel
