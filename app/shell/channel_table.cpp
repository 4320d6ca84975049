/*
 * Prints the fixed registration confirmation lines to a stream, one per line, then flushes it.
 */
#include "app/shell/channel_table.h"

namespace corvel {

void WriteChannelsRegistered(std::FILE* out) {
    for (const auto line : kChannelsRegisteredLines) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
    }
    std::fflush(out);
}

}  // namespace corvel
