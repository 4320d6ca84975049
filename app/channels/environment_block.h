#pragma once

// The environment a child process gets: a copy of ours with some variables set.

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

}  // namespace corvel
