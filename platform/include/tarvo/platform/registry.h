#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::platform {

// Value types, numbered as the Windows registry numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// An open key with the right to set values; closed when destroyed.
class RegistryKey {
  public:
    virtual ~RegistryKey() = default;
    // Writes `data` as stored, byte for byte; 0 or the error code.
    virtual uint32_t setValue(const std::u16string& name, uint32_t type,
                              const std::vector<uint8_t>& data) = 0;
};

// The machine hive (HKEY_LOCAL_MACHINE), as far as the service writes it.
class Registry {
  public:
    virtual ~Registry() = default;
    // Creates the key (and missing parents) or opens it when present, for setting values. A
    // volatile key is gone after a restart. 0 or the error code.
    virtual uint32_t createKey(const std::u16string& path, bool isVolatile,
                               std::unique_ptr<RegistryKey>& key) = 0;
    // Deletes the key with its subkeys and values; 2 when it does not exist.
    virtual uint32_t deleteTree(const std::u16string& path) = 0;
};

// An in-memory hive: the registry on systems without one, and the one unit tests inspect.
// Key paths compare without regard to ASCII case, as the registry's do.
class MemoryRegistry final : public Registry {
  public:
    struct Value {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        friend bool operator==(const Value&, const Value&) = default;
    };

    uint32_t createKey(const std::u16string& path, bool isVolatile,
                       std::unique_ptr<RegistryKey>& key) override;
    uint32_t deleteTree(const std::u16string& path) override;

    bool exists(const std::u16string& path);
    bool isVolatile(const std::u16string& path);
    // The values of the key by name; empty when the key does not exist.
    std::map<std::u16string, Value> values(const std::u16string& path);

    // Faults: a non-zero code makes the operation fail with it.
    void failCreate(uint32_t error);
    void failSetValue(const std::u16string& name, uint32_t error);
    void failDelete(uint32_t error);

  private:
    friend class MemoryRegistryKey;
    struct Key {
        bool isVolatile = false;
        std::map<std::u16string, Value> values;
    };
    static std::u16string fold(const std::u16string& path);

    std::mutex mutex_;
    std::map<std::u16string, Key> keys_;
    uint32_t createError_ = 0;
    uint32_t deleteError_ = 0;
    std::map<std::u16string, uint32_t> setErrors_;
};

// The system's registry: advapi32 on Windows, a process-wide MemoryRegistry elsewhere.
Registry& nativeRegistry();

}  // namespace tarvo::platform
