#ifndef FLUTTER_STANDIN_ENCODABLE_VALUE_H_
#define FLUTTER_STANDIN_ENCODABLE_VALUE_H_

#include <algorithm>
#if __cplusplus >= 202002L
#include <compare>
#endif
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
// Alternatives in the order of the standard codec's kinds; std::monostate is null.
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, std::vector<float>>;
}  // namespace internal

// A value the standard codec can carry: use it as a std::variant (std::get, std::get_if,
// std::holds_alternative).
class EncodableValue : public internal::EncodableValueVariant {
  public:
    using super = internal::EncodableValueVariant;
    using super::super;
    using super::operator=;

    EncodableValue() = default;

    // Without this a literal would become a bool.
    explicit EncodableValue(const char* string) : super(std::string(string)) {}
    EncodableValue& operator=(const char* other) {
        *this = std::string(other);
        return *this;
    }

    bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

    // The integer held as 32 or 64 bits, widened. Only valid for the integer kinds.
    int64_t LongValue() const {
        if (std::holds_alternative<int32_t>(*this)) {
            return std::get<int32_t>(*this);
        }
        return std::get<int64_t>(*this);
    }

    // Spelled out (kind first, then value) instead of using std::variant's: in C++20 comparing
    // the list alternative asks whether EncodableValue has <=>, which asks the list again.
    friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
        if (lhs.index() != rhs.index()) {
            return lhs.index() < rhs.index();
        }
        const super& right = rhs;
        return std::visit(
            [&right](const auto& a) -> bool {
                using T = std::decay_t<decltype(a)>;
                const T& b = *std::get_if<T>(&right);
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return false;
                } else if constexpr (std::is_same_v<T, EncodableMap>) {
                    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                        [](const auto& x, const auto& y) {
                                                            if (x.first < y.first) {
                                                                return true;
                                                            }
                                                            if (y.first < x.first) {
                                                                return false;
                                                            }
                                                            return x.second < y.second;
                                                        });
                } else if constexpr (std::is_same_v<T, EncodableList>) {
                    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
                } else {
                    return a < b;
                }
            },
            static_cast<const super&>(lhs));
    }
#if __cplusplus >= 202002L
    // Given so that asking for <=> finds this instead of std::variant's, whose constraint on
    // the list alternative would ask about EncodableValue again.
    friend std::weak_ordering operator<=>(const EncodableValue& lhs, const EncodableValue& rhs) {
        if (lhs < rhs) {
            return std::weak_ordering::less;
        }
        if (rhs < lhs) {
            return std::weak_ordering::greater;
        }
        return std::weak_ordering::equivalent;
    }
#endif
    friend bool operator==(const EncodableValue& lhs, const EncodableValue& rhs) {
        return static_cast<const super&>(lhs) == static_cast<const super&>(rhs);
    }
    friend bool operator!=(const EncodableValue& lhs, const EncodableValue& rhs) {
        return !(lhs == rhs);
    }
};

}  // namespace flutter

#endif
