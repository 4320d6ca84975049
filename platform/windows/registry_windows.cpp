/*
 * Writes under HKEY_LOCAL_MACHINE. Win32Registry creates or opens a key by path, optionally
 * volatile, and hands it out as a Win32RegistryKey. That key can only set values and closes its
 * handle when destroyed. Win32Registry can also delete a whole subtree. Results are Win32 status
 * codes, with 0 for success.
 */
#include "tarvo/platform/registry.h"
#include "win.h"

namespace tarvo::platform {

namespace {

class Win32RegistryKey final : public RegistryKey {
  public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    uint32_t setValue(const std::u16string& name, uint32_t type,
                      const std::vector<uint8_t>& data) override {
        return static_cast<uint32_t>(RegSetValueExW(key_, win::wide(name).c_str(), 0, type,
                                                    data.data(), static_cast<DWORD>(data.size())));
    }

  private:
    HKEY key_;
};

class Win32Registry final : public Registry {
  public:
    // Opens the key if it is present and creates it otherwise; volatile applies only to a key made
    // now, which does not survive a restart. key is set only on success.
    uint32_t createKey(const std::u16string& path, bool isVolatile,
                       std::unique_ptr<RegistryKey>& key) override {
        HKEY handle = nullptr;
        const LSTATUS status =
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::wide(path).c_str(), 0, nullptr,
                            isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &handle, nullptr);
        if (status != ERROR_SUCCESS) {
            return static_cast<uint32_t>(status);
        }
        key = std::make_unique<Win32RegistryKey>(handle);
        return 0;
    }

    // Removes the key together with all its subkeys and values.
    uint32_t deleteTree(const std::u16string& path) override {
        return static_cast<uint32_t>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, win::wide(path).c_str()));
    }
};

}  // namespace

Registry& nativeRegistry() {
    static Win32Registry registry;
    return registry;
}

}  // namespace tarvo::platform
