#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvo::tunnel {

// Overwrites memory that held a secret; the volatile stores cannot be optimised away.
inline void secureZero(void* data, size_t size) {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

template <class T>
void secureZero(std::vector<T>& bytes) {
    secureZero(bytes.data(), bytes.size() * sizeof(T));
}

inline void secureZero(std::string& text) {
    secureZero(text.data(), text.size());
}

}  // namespace tarvo::tunnel
