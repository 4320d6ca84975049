// Test probe for the Windows tier: reads a key under HKEY_LOCAL_MACHINE the way an
// administrator's tools do, independently of the registry port.
//   registry_probe query PATH      one line per value, by name: NAME type=T bytes=HEX...
//   registry_probe volatile PATH   "volatile" when the key only takes volatile subkeys
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../win.h"

namespace {

int query(const std::wstring& path) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        std::printf("RegOpenKeyEx err=%ld\n", status);
        return 1;
    }
    std::vector<std::string> lines;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        status = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            std::printf("RegEnumValue err=%ld\n", status);
            RegCloseKey(key);
            return 1;
        }
        std::string line(name, name + nameLength);  // value names here are ASCII
        line += " type=" + std::to_string(type) + " bytes=";
        for (DWORD b = 0; b < size; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, b == 0 ? "%02x" : " %02x", data[b]);
            line += hex;
        }
        lines.push_back(line);
    }
    RegCloseKey(key);
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// A volatile key refuses a non-volatile child (ERROR_CHILD_MUST_BE_VOLATILE).
int isVolatile(const std::wstring& path) {
    const std::wstring child = path + L"\\probe-child";
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ, nullptr, &key, nullptr);
    if (status == ERROR_CHILD_MUST_BE_VOLATILE) {
        std::printf("volatile\n");
        return 0;
    }
    if (status == ERROR_SUCCESS) {
        RegCloseKey(key);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, child.c_str());
        std::printf("not volatile\n");
        return 1;
    }
    std::printf("RegCreateKeyEx err=%ld\n", status);
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: registry_probe query|volatile PATH\n");
        return 2;
    }
    const std::wstring verb = argv[1];
    if (verb == L"query") {
        return query(argv[2]);
    }
    if (verb == L"volatile") {
        return isVolatile(argv[2]);
    }
    return 2;
}
