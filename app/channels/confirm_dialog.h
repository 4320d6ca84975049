#pragma once

// The confirmation card's arithmetic: its texts, layout from measured text sizes, hit targets,
// keys and placement. The window and its painting are Win32 code that uses these.

#include <flutter/encodable_value.h>

#include <functional>
#include <optional>
#include <string>

namespace corvel {

struct ConfirmTexts {
    std::string message;
    std::string confirmText;
    std::string cancelText;
};

// "showConfirm"'s argument: strings of the map when present, "OK" and "Cancel" for empty buttons.
ConfirmTexts ParseConfirmArguments(const flutter::EncodableValue* arguments);

struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const PixelRect&) const = default;
};

struct ConfirmLayout {
    int width = 0;  // the card; the window is 14 pixels larger each way
    int height = 0;
    PixelRect cardRect, messageRect, confirmRect, cancelRect, closeRect;
};

// Text sizes in pixels as measured with the card's fonts.
struct ConfirmMeasures {
    double messageWidth = 0;                         // unwrapped
    std::function<double(int width)> messageHeight;  // wrapped within `width`
    double confirmTextWidth = 0;
    double cancelTextWidth = 0;
};

// lround(scale × n): the card's scaled lengths.
int ScaledLength(double scale, double n);

ConfirmLayout LayoutConfirmDialog(double scale, const ConfirmMeasures& measures);

enum class ConfirmTarget { None = 0, Confirm = 1, Cancel = 2, Close = 3 };
ConfirmTarget HitTarget(const ConfirmLayout& layout, int x, int y);

// Whether a press at (x, y) starts dragging the window by its header.
bool IsHeaderDrag(const ConfirmLayout& layout, double scale, int x, int y);

enum class DialogKey { Tab, Left, Right, Enter, Space, Escape, Other };
struct KeyOutcome {
    int focusedButton;  // 1 confirm, 2 cancel
    bool repaint = false;
    std::optional<bool> answer;  // set when the key answers the call
};
KeyOutcome OnDialogKey(int focusedButton, DialogKey key);

// Top-left of the window (card plus its 7-pixel margins) centred in the work area.
struct WindowOrigin {
    int x, y;
};
WindowOrigin CenterConfirmWindow(const PixelRect& workArea, const ConfirmLayout& layout);

}  // namespace corvel
