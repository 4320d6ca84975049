/*
 * Small Windows helpers: element-by-element conversion between the two UTF-16 string types, and a
 * move-only owner of a kernel HANDLE.
 */
#pragma once

// Winsock must come before windows.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <string_view>

namespace tarvo::platform::win {

// Copies one code unit at a time with no transcoding. On Windows wchar_t is 16 bits, so this
// round-trips with narrow16.
inline std::wstring wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

inline std::u16string narrow16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

// Closes a kernel handle on scope exit.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    // Null and INVALID_HANDLE_VALUE both count as empty and are never closed. The old handle is
    // closed before the new one is stored.
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace tarvo::platform::win
