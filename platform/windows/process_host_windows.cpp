// clang-format off
#include "win.h"
#include <psapi.h>
#include <winver.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tarvo/platform/process_host.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {

namespace {

// Converts UTF-8 to the wide form the W calls take, through UTF-16.
std::wstring toWide(const std::string& text) {
    return win::wide(utf8ToUtf16(text));
}

// Wraps one access token handle and serves ProcessToken on it; privileges travel as LUID low and
// high parts plus attribute flags.
class Win32Token final : public ProcessToken {
  public:
    explicit Win32Token(HANDLE token) : token_(token) {}

    bool lookupPrivilegeValue(const std::string& name, PrivilegeId& id) override {
        LUID luid{};
        if (!LookupPrivilegeValueW(nullptr, toWide(name).c_str(), &luid)) {
            return false;
        }
        id = {luid.LowPart, luid.HighPart};
        return true;
    }

    // A null, zero-length buffer makes the call fail but report in needed the byte count
    // readPrivileges takes; needed stays 0 if no size comes back.
    uint32_t privilegesSize() override {
        DWORD needed = 0;
        GetTokenInformation(token_.get(), TokenPrivileges, nullptr, 0, &needed);
        return needed;
    }

    // Copies each LUID and its attributes into entries; on failure only error is set and entries
    // keeps its old contents.
    bool readPrivileges(uint32_t size, std::vector<PrivilegeEntry>& entries,
                        uint32_t& error) override {
        std::vector<BYTE> buffer(size, 0);
        DWORD returned = 0;
        if (!GetTokenInformation(token_.get(), TokenPrivileges, buffer.data(), size, &returned)) {
            error = GetLastError();
            return false;
        }
        const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        // Never past the buffer, whatever count it holds.
        const size_t header = offsetof(TOKEN_PRIVILEGES, Privileges);
        // Example: the count header takes 4 bytes and each entry 12, so a 40-byte buffer fits (40
        // - 4) / 12 = 3 entries; a buffer no larger than the header fits none.
        const size_t fits = size > header ? (size - header) / sizeof(LUID_AND_ATTRIBUTES) : 0;
        const size_t count = std::min<size_t>(list->PrivilegeCount, fits);
        entries.clear();
        for (size_t i = 0; i < count; ++i) {
            const LUID_AND_ATTRIBUTES& e = list->Privileges[i];
            entries.push_back({{e.Luid.LowPart, e.Luid.HighPart}, e.Attributes});
        }
        return true;
    }

    // On success length is the name's character count without the terminator; a name over 64
    // characters makes the call fail.
    bool lookupPrivilegeName(PrivilegeId id, std::u16string& name) override {
        LUID luid{id.lowPart, id.highPart};
        wchar_t buffer[64];
        DWORD length = 64;
        if (!LookupPrivilegeNameW(nullptr, &luid, buffer, &length)) {
            return false;
        }
        name = win::narrow16(std::wstring_view(buffer, length));
        return true;
    }

    // Privileges not listed keep their state, as DisableAllPrivileges is FALSE; no previous state
    // is asked for.
    bool adjustPrivileges(const std::vector<PrivilegeEntry>& entries, uint32_t& error) override {
        std::vector<BYTE> buffer(sizeof(TOKEN_PRIVILEGES) +
                                 entries.size() * sizeof(LUID_AND_ATTRIBUTES));
        auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
        list->PrivilegeCount = static_cast<DWORD>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            list->Privileges[i].Luid = {entries[i].id.lowPart, entries[i].id.highPart};
            list->Privileges[i].Attributes = entries[i].attributes;
        }
        if (!AdjustTokenPrivileges(token_.get(), FALSE, list, 0, nullptr, nullptr)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

  private:
    win::Handle token_;
};

class Win32ProcessHost final : public ProcessHost {
  public:
    std::vector<std::string> keptPrivileges() const override {
        return {"SeLoadDriverPrivilege", "SeChangeNotifyPrivilege"};
    }

    // Query and adjust are the two rights Win32Token uses; error is 0 on success.
    std::unique_ptr<ProcessToken> openProcessToken(uint32_t& error) override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            error = GetLastError();
            return nullptr;
        }
        error = 0;
        return std::make_unique<Win32Token>(token);
    }

    // Fills up to bases.size() driver base addresses and sets neededBytes to the full list's size,
    // so a caller can resize and call again; an empty bases asks only for the size. Example: on a
    // 64-bit build, 1600 bytes means 200 drivers.
    bool enumDeviceDrivers(std::vector<uint64_t>& bases, uint32_t& neededBytes) override {
        std::vector<LPVOID> list(bases.size());
        DWORD needed = 0;
        if (!K32EnumDeviceDrivers(list.empty() ? nullptr : list.data(),
                                  static_cast<DWORD>(list.size() * sizeof(LPVOID)), &needed)) {
            return false;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            bases[i] = reinterpret_cast<uint64_t>(list[i]);
        }
        neededBytes = needed;
        return true;
    }

    bool deviceDriverFileName(uint64_t base, std::u16string& name) override {
        wchar_t buffer[MAX_PATH];
        const DWORD n =
            K32GetDeviceDriverFileNameW(reinterpret_cast<LPVOID>(base), buffer, MAX_PATH);
        if (n == 0) {
            return false;
        }
        name = win::narrow16(std::wstring_view(buffer, n));
        return true;
    }

    // Reads the version resource's size, then the resource, then its root fixed block, returning
    // the file version as its high and low 32-bit halves.
    bool fileVersion(const std::u16string& path, FileVersion& version) override {
        const std::wstring file = win::wide(path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) {
            return false;
        }
        std::vector<BYTE> data(size, 0);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
            return false;
        }
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        // The length check keeps a short block from being read as a full VS_FIXEDFILEINFO.
        if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) ||
            info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
            return false;
        }
        version = {info->dwFileVersionMS, info->dwFileVersionLS};
        return true;
    }
};

}  // namespace

// One instance per process, built on the first call.
ProcessHost& nativeProcessHost() {
    static Win32ProcessHost host;
    return host;
}

}  // namespace tarvo::platform
