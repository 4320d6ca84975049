#pragma once

// "switchToEnglishInput": the Chinese (PRC) layout for the process, with the view's input
// method in alphanumeric mode. The keyboard-layout and IME calls sit behind ImeOps.

#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvel {

class ImeOps {
  public:
    virtual ~ImeOps() = default;
    // The view's window; null when the view has none.
    virtual void* ViewWindow() = 0;
    // Loads and activates "00000804" for the process; false with the error number.
    virtual bool LoadChineseLayout(uint32_t* error) = 0;
    virtual void* GetContext(void* window) = 0;
    // Leaves the modes as they are when they cannot be read.
    virtual void GetConversionStatus(void* context, uint32_t* conversion, uint32_t* sentence) = 0;
    virtual void SetConversionStatus(void* context, uint32_t conversion, uint32_t sentence) = 0;
    virtual void ReleaseContext(void* window, void* context) = 0;
    virtual void AssociateContext(void* window, void* context) = 0;
};

inline constexpr uint32_t kImeNativeMode = 0x1;  // IME_CMODE_NATIVE

// Answers `result` exactly once and returns true on success. Progress lines go to `err`.
bool SwitchToEnglishInput(ImeOps& ops, flutter::MethodResult<flutter::EncodableValue>& result,
                          std::FILE* err);

// The channel's handler: `ops` is null when the window has no view controller.
void HandleInputSwitchCall(const std::string& method, ImeOps* ops,
                           flutter::MethodResult<flutter::EncodableValue>& result, std::FILE* err);

}  // namespace corvel
