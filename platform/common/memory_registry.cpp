#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/registry.h"

namespace tarvo::platform {

class MemoryRegistryKey final : public RegistryKey {
  public:
    MemoryRegistryKey(MemoryRegistry& registry, std::u16string folded)
        : registry_(registry), folded_(std::move(folded)) {}

    uint32_t setValue(const std::u16string& name, uint32_t type,
                      const std::vector<uint8_t>& data) override {
        std::lock_guard lock(registry_.mutex_);
        if (auto it = registry_.setErrors_.find(name); it != registry_.setErrors_.end()) {
            return it->second;
        }
        auto key = registry_.keys_.find(folded_);
        if (key == registry_.keys_.end()) {
            // Deleted while open: Windows answers a write to a deleted key like this.
            return 1018;  // ERROR_KEY_DELETED
        }
        key->second.values[name] = MemoryRegistry::Value{type, data};
        return kErrorSuccess;
    }

  private:
    MemoryRegistry& registry_;
    std::u16string folded_;
};

std::u16string MemoryRegistry::fold(const std::u16string& path) {
    std::u16string out = path;
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return out;
}

uint32_t MemoryRegistry::createKey(const std::u16string& path, bool isVolatile,
                                   std::unique_ptr<RegistryKey>& key) {
    std::lock_guard lock(mutex_);
    if (createError_ != 0) {
        return createError_;
    }
    const std::u16string folded = fold(path);
    if (keys_.count(folded) == 0) {
        keys_[folded].isVolatile = isVolatile;
    }
    key = std::make_unique<MemoryRegistryKey>(*this, folded);
    return kErrorSuccess;
}

uint32_t MemoryRegistry::deleteTree(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    if (deleteError_ != 0) {
        return deleteError_;
    }
    const std::u16string folded = fold(path);
    auto it = keys_.find(folded);
    if (it == keys_.end()) {
        return kErrorFileNotFound;
    }
    const std::u16string prefix = folded + u"\\";
    for (auto sub = keys_.begin(); sub != keys_.end();) {
        if (sub->first == folded || sub->first.starts_with(prefix)) {
            sub = keys_.erase(sub);
        } else {
            ++sub;
        }
    }
    return kErrorSuccess;
}

bool MemoryRegistry::exists(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    return keys_.count(fold(path)) != 0;
}

bool MemoryRegistry::isVolatile(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(fold(path));
    return it != keys_.end() && it->second.isVolatile;
}

std::map<std::u16string, MemoryRegistry::Value> MemoryRegistry::values(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(fold(path));
    return it == keys_.end() ? std::map<std::u16string, Value>{} : it->second.values;
}

void MemoryRegistry::failCreate(uint32_t error) {
    std::lock_guard lock(mutex_);
    createError_ = error;
}

void MemoryRegistry::failSetValue(const std::u16string& name, uint32_t error) {
    std::lock_guard lock(mutex_);
    if (error == 0) {
        setErrors_.erase(name);
    } else {
        setErrors_[name] = error;
    }
}

void MemoryRegistry::failDelete(uint32_t error) {
    std::lock_guard lock(mutex_);
    deleteError_ = error;
}

}  // namespace tarvo::platform
