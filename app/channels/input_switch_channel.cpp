// clang-format off
#include <windows.h>
#include <imm.h>
// clang-format on

#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include "app/channels/channels.h"
#include "app/channels/input_switch.h"

namespace corvel {

namespace {

// Maps ImeOps onto the Win32 keyboard-layout and IMM calls by casting the opaque handles back to
// HWND and HIMC. It holds the view controller without owning it and lives for one method call.
class Win32Ime : public ImeOps {
  public:
    explicit Win32Ime(flutter::FlutterViewController* controller) : controller(controller) {}

    void* ViewWindow() override {
        // A controller without a view gives a null window, which SwitchToEnglishInput answers with
        // an error.
        return controller->view() ? controller->view()->GetNativeWindow() : nullptr;
    }
    bool LoadChineseLayout(uint32_t* error) override {
        // KLF_SETFORPROCESS applies the layout to the whole process, not only to the calling
        // thread.
        if (LoadKeyboardLayoutW(L"00000804", KLF_ACTIVATE | KLF_SETFORPROCESS)) {
            return true;
        }
        *error = GetLastError();
        return false;
    }
    void* GetContext(void* window) override { return ImmGetContext(static_cast<HWND>(window)); }
    void GetConversionStatus(void* context, uint32_t* conversion, uint32_t* sentence) override {
        DWORD c = 0;
        DWORD s = 0;
        ImmGetConversionStatus(static_cast<HIMC>(context), &c, &s);
        *conversion = c;
        *sentence = s;
    }
    void SetConversionStatus(void* context, uint32_t conversion, uint32_t sentence) override {
        ImmSetConversionStatus(static_cast<HIMC>(context), conversion, sentence);
    }
    void ReleaseContext(void* window, void* context) override {
        ImmReleaseContext(static_cast<HWND>(window), static_cast<HIMC>(context));
    }
    void AssociateContext(void* window, void* context) override {
        ImmAssociateContext(static_cast<HWND>(window), static_cast<HIMC>(context));
    }

  private:
    flutter::FlutterViewController* controller;
};

}  // namespace

// Error and progress lines from every call go to stderr.
void RegisterInputSwitchChannel(flutter::BinaryMessenger* messenger,
                                flutter::FlutterViewController* viewController) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, "switchToEnglishInputChannel", &flutter::StandardMethodCodec::GetInstance());
    // The lambda copies the controller pointer, and each call builds a fresh Win32Ime on the stack
    // around it.
    channel.SetMethodCallHandler(
        [viewController](const flutter::MethodCall<flutter::EncodableValue>& call,
                         std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
            // A null controller is passed on as null ops so that HandleInputSwitchCall answers it,
            // with NotImplemented first when the method is unknown.
            if (!viewController) {
                HandleInputSwitchCall(call.method_name(), nullptr, *result, stderr);
                return;
            }
            Win32Ime ime(viewController);
            HandleInputSwitchCall(call.method_name(), &ime, *result, stderr);
        });
}

}  // namespace corvel
