#include "tarvo/platform/base64.h"

#include <limits>

#include "win.h"
// After win.h: wincrypt.h needs the base Windows types.
#include <wincrypt.h>

namespace tarvo::platform {

bool decodeBase64(std::string_view text, std::span<uint8_t> out, size_t& written) {
    written = 0;
    if (text.empty()) {
        return true;
    }
    if (text.size() > std::numeric_limits<DWORD>::max()) {
        return false;
    }
    const auto length = static_cast<DWORD>(text.size());
    // Ask for the size first: a too-small buffer must not receive a partial result.
    DWORD needed = 0;
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &needed, nullptr,
                              nullptr)) {
        return false;
    }
    if (needed > out.size()) {
        return false;
    }
    if (needed == 0) {
        return true;
    }
    DWORD size = needed;
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, out.data(), &size, nullptr,
                              nullptr)) {
        return false;
    }
    written = size;
    return true;
}

}  // namespace tarvo::platform
