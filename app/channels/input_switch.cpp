/*
 * Runs the switch through ImeOps in a fixed order: view window, layout, input context, then the
 * conversion mode. Each call is answered exactly once, either with an error from the first step
 * that fails or with success after the native-mode bit is cleared and the context is
 * re-associated. HandleInputSwitchCall checks the method name and a missing controller before any
 * ImeOps call.
 */
#include "app/channels/input_switch.h"

#include <string>

namespace corvel {

namespace {

// A null stream drops the line, and flushing makes the line readable at once, which is how the
// tests read it back from a temporary file.
void Line(std::FILE* err, const std::string& text) {
    if (err) {
        std::fprintf(err, "%s\n", text.c_str());
        std::fflush(err);
    }
}

}  // namespace

bool SwitchToEnglishInput(ImeOps& ops, flutter::MethodResult<flutter::EncodableValue>& result,
                          std::FILE* err) {
    void* window = ops.ViewWindow();
    if (!window) {
        Line(err, "Failed to retrieve hwnd from flutter view.");
        result.Error("ERROR", "Failed to retrieve native window handle.");
        return false;
    }
    uint32_t error = 0;
    if (!ops.LoadChineseLayout(&error)) {
        Line(err, "LoadKeyboardLayout failed with error code: " + std::to_string(error));
        result.Error("ERROR", "Failed to switch to Chinese input method.");
        return false;
    }
    void* context = ops.GetContext(window);
    if (!context) {
        result.Error("IMM_ERROR", "Cannot get input context");
        return false;
    }
    // Both start at 0 because GetConversionStatus may leave them untouched.
    uint32_t conversion = 0;
    uint32_t sentence = 0;
    ops.GetConversionStatus(context, &conversion, &sentence);
    // Only the native bit is cleared: 0x0409 becomes 0x0408, and the other mode bits and the
    // sentence mode are written back as they were read.
    conversion &= ~kImeNativeMode;
    ops.SetConversionStatus(context, conversion, sentence);
    // Re-associating makes the view pick the changed mode up.
    ops.ReleaseContext(window, context);
    ops.AssociateContext(window, nullptr);
    ops.AssociateContext(window, context);
    Line(err, "Switched to Chinese layout with English input mode");
    result.Success(flutter::EncodableValue(
        std::string("Input method switched to Chinese layout with English mode")));
    return true;
}

void HandleInputSwitchCall(const std::string& method, ImeOps* ops,
                           flutter::MethodResult<flutter::EncodableValue>& result, std::FILE* err) {
    // The method name is checked before the controller, so an unknown method is answered
    // NotImplemented even when there is no controller.
    if (method != "switchToEnglishInput") {
        result.NotImplemented();
        return;
    }
    if (!ops) {
        result.Error("ERROR", "Flutter view controller is null.");
        return;
    }
    SwitchToEnglishInput(*ops, result, err);
}

}  // namespace corvel
