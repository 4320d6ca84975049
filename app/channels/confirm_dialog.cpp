/*
 * Holds the platform-free logic of a confirm dialog. It reads the dialog's texts from call
 * arguments and lays out message, buttons and close box in pixels for a display scale. It maps
 * pointer positions and keys to dialog actions and centers the window. LayoutConfirmDialog
 * produces the ConfirmLayout that HitTarget, IsHeaderDrag and CenterConfirmWindow read. Every
 * rectangle is in window coordinates, with a 7 pixel margin around the card.
 */
#include "app/channels/confirm_dialog.h"

#include <algorithm>
#include <cmath>

namespace corvel {

// Non-map arguments, absent keys and non-string values leave a text unchanged. Empty button texts
// fall back to OK and Cancel, while the message may stay empty.
ConfirmTexts ParseConfirmArguments(const flutter::EncodableValue* arguments) {
    ConfirmTexts texts;
    const auto* map = arguments ? std::get_if<flutter::EncodableMap>(arguments) : nullptr;
    if (map) {
        auto read = [map](const char* key, std::string& into) {
            const auto found = map->find(flutter::EncodableValue(std::string(key)));
            if (found != map->end()) {
                if (const auto* text = std::get_if<std::string>(&found->second)) {
                    into = *text;
                }
            }
        };
        read("message", texts.message);
        read("confirmText", texts.confirmText);
        read("cancelText", texts.cancelText);
    }
    if (texts.confirmText.empty()) {
        texts.confirmText = "OK";
    }
    if (texts.cancelText.empty()) {
        texts.cancelText = "Cancel";
    }
    return texts;
}

// std::lround rounds halves away from zero: scale 1.25 times 24 gives 30, and 1.5 times 13 gives
// 20.
int ScaledLength(double scale, double n) {
    return static_cast<int>(std::lround(scale * n));
}

namespace {

PixelRect Offset(PixelRect r, int d) {
    return {r.left + d, r.top + d, r.right + d, r.bottom + d};
}

}  // namespace

ConfirmLayout LayoutConfirmDialog(double scale, const ConfirmMeasures& m) {
    auto s = [scale](double n) { return ScaledLength(scale, n); };
    const int padding = s(24);
    const int header = s(48);

    const int measured = static_cast<int>(std::ceil(m.messageWidth));
    // At scale 1, padding is 24, so the text width is held between 372 and 512 whatever was
    // measured.
    const int textWidth = std::clamp(measured, s(420) - 2 * padding, s(560) - 2 * padding);
    int width = textWidth + 2 * padding;
    // The height is measured at the width just chosen; it is at least s(20), which is also used
    // when no measuring callable is given.
    const int messageHeight = std::max(
        static_cast<int>(std::ceil(m.messageHeight ? m.messageHeight(textWidth) : 0.0)), s(20));

    auto buttonWidth = [&](double text) {
        // Text plus 32 on each side, at least 96: a 40 pixel text gives 104.
        return std::max(static_cast<int>(std::ceil(text)) + 2 * s(32), s(96));
    };
    const int confirmWidth = buttonWidth(m.confirmTextWidth);
    const int cancelWidth = buttonWidth(m.cancelTextWidth);
    // Widened to fit both buttons, the 12 gap and the padding, but capped at s(560). At scale 1,
    // 104 + 96 + 12 + 48 = 260 keeps a 420 width.
    width = std::min(std::max(width, confirmWidth + cancelWidth + s(12) + 2 * padding), s(560));

    ConfirmLayout l;
    l.width = width;
    // The message starts 24 below the 48 pixel header.
    l.messageRect = {padding, header + s(24), width - padding, header + s(24) + messageHeight};
    const int buttonsTop = l.messageRect.bottom + s(28);
    const int buttonsBottom = buttonsTop + s(40);
    l.height = buttonsBottom + padding;
    // Cancel is right-aligned at the padding; confirm sits s(12) to its left.
    l.cancelRect = {width - padding - cancelWidth, buttonsTop, width - padding, buttonsBottom};
    const int confirmRight = l.cancelRect.left - s(12);
    l.confirmRect = {confirmRight - confirmWidth, buttonsTop, confirmRight, buttonsBottom};
    // The 32 pixel close box is centered in the header, (48 - 32) / 2 = 8 from the top at scale 1,
    // and 16 in from the right.
    const int closeTop = (header - s(32)) / 2;
    l.closeRect = {width - s(32) - s(16), closeTop, width - s(16), closeTop + s(32)};

    // The card and every rectangle shift by the 7 pixel window margin. CenterConfirmWindow
    // subtracts 14 for the margin on both sides.
    l.cardRect = {7, 7, width + 7, l.height + 7};
    l.messageRect = Offset(l.messageRect, 7);
    l.confirmRect = Offset(l.confirmRect, 7);
    l.cancelRect = Offset(l.cancelRect, 7);
    l.closeRect = Offset(l.closeRect, 7);
    return l;
}

ConfirmTarget HitTarget(const ConfirmLayout& l, int x, int y) {
    if (l.confirmRect.Contains(x, y))
        return ConfirmTarget::Confirm;
    if (l.cancelRect.Contains(x, y))
        return ConfirmTarget::Cancel;
    if (l.closeRect.Contains(x, y))
        return ConfirmTarget::Close;
    return ConfirmTarget::None;
}

// Drags start only in the card's top s(48) and not on a button or the close box.
bool IsHeaderDrag(const ConfirmLayout& l, double scale, int x, int y) {
    return l.cardRect.Contains(x, y) && y < l.cardRect.top + ScaledLength(scale, 48) &&
           HitTarget(l, x, y) == ConfirmTarget::None;
}

// Focus 1 is the confirm button. Tab and the arrows toggle focus, sending any value other than 1
// to 1. Enter and Space answer true only with focus 1, Escape answers false, and other keys give
// no answer.
KeyOutcome OnDialogKey(int focused, DialogKey key) {
    switch (key) {
        case DialogKey::Tab:
        case DialogKey::Left:
        case DialogKey::Right:
            return {focused == 1 ? 2 : 1, true, std::nullopt};
        case DialogKey::Enter:
        case DialogKey::Space:
            return {focused, false, focused == 1};
        case DialogKey::Escape:
            return {focused, false, false};
        case DialogKey::Other:
            break;
    }
    return {focused, false, std::nullopt};
}

// Centers a window of width + 14 by height + 14 in the area. Integer division truncates odd
// leftovers toward zero.
WindowOrigin CenterConfirmWindow(const PixelRect& area, const ConfirmLayout& l) {
    return {area.left + (area.right - area.left - l.width - 14) / 2,
            area.top + (area.bottom - area.top - l.height - 14) / 2};
}

}  // namespace corvel
