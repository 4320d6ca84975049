/*
 * Tests the confirmation card's arithmetic with table-driven cases: argument parsing with
 * defaults, layout sizes and rectangles at several scales and text widths, hit targets and header
 * dragging, and key handling. Measures builds a ConfirmMeasures whose wrapped height follows from
 * a fixed line height, so each expected card height can be worked out by counting lines. The
 * layout tests feed the computed ConfirmLayout straight into HitTarget, IsHeaderDrag and
 * CenterConfirmWindow, so those checks rely on the rectangles the layout produced.
 */
#include "app/channels/confirm_dialog.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

TEST(ConfirmArgumentsTest, TextsAndDefaults) {
    const EncodableValue full(
        EncodableMap{{EncodableValue("message"), EncodableValue("断开连接？")},
                     {EncodableValue("confirmText"), EncodableValue("是")},
                     {EncodableValue("cancelText"), EncodableValue("否")}});
    // A non-string confirmText (5) and an empty cancelText both fall back to "OK" and "Cancel",
    // while the message string is kept.
    const EncodableValue partial(EncodableMap{{EncodableValue("message"), EncodableValue("m")},
                                              {EncodableValue("confirmText"), EncodableValue(5)},
                                              {EncodableValue("cancelText"), EncodableValue("")}});
    // A bare string is not a map, so it gives the same result as a null pointer: an empty message
    // and both default buttons.
    const EncodableValue notMap(EncodableValue("message"));
    struct Case {
        const EncodableValue* arguments;
        ConfirmTexts expected;
    };
    const Case cases[] = {
        {&full, {"断开连接？", "是", "否"}},
        {&partial, {"m", "OK", "Cancel"}},
        {&notMap, {"", "OK", "Cancel"}},
        {nullptr, {"", "OK", "Cancel"}},
    };
    for (const Case& c : cases) {
        const ConfirmTexts texts = ParseConfirmArguments(c.arguments);
        EXPECT_EQ(texts.message, c.expected.message);
        EXPECT_EQ(texts.confirmText, c.expected.confirmText);
        EXPECT_EQ(texts.cancelText, c.expected.cancelText);
    }
}

ConfirmMeasures Measures(double messageWidth, double lineHeight, double confirm, double cancel) {
    return {messageWidth,
            [messageWidth, lineHeight](int width) {
                // Rounds the line count up for whole numbers: 900 wide within 512 gives (900 +
                // 511) / 512 = 2.75, truncated to 2 lines. The result is never less than one line.
                const int lines = static_cast<int>((messageWidth + width - 1) / width);
                return lineHeight * (lines < 1 ? 1 : lines);
            },
            confirm, cancel};
}

TEST(ConfirmLayoutTest, OneLineAtHundredPercent) {
    // Going by the expected rectangles, a 19.2-pixel message becomes a 20-pixel row (79 to 99),
    // and the card is 420 by 184 at 100 %.
    const ConfirmLayout l = LayoutConfirmDialog(1.0, Measures(200.5, 19.2, 20, 45));
    EXPECT_EQ(l.width, 420);
    EXPECT_EQ(l.height, 184);
    // The card sits 7 pixels inside the window on every side, so 420 by 184 spans 7 to 427 and 7
    // to 191.
    EXPECT_EQ(l.cardRect, (PixelRect{7, 7, 427, 191}));
    EXPECT_EQ(l.messageRect, (PixelRect{31, 79, 403, 99}));
    // Cancel ends 24 pixels inside the card's right edge, at 403. It is 109 wide, which is 45 of
    // text plus 64. Confirm ends 12 pixels before cancel. It is 96 wide even though its text is
    // only 20.
    EXPECT_EQ(l.cancelRect, (PixelRect{427 - 24 - 109, 127, 403, 167}));
    EXPECT_EQ(l.confirmRect, (PixelRect{294 - 12 - 96, 127, 282, 167}));
    // The close box is 32 pixels square and ends 16 pixels inside the card's right edge.
    EXPECT_EQ(l.closeRect, (PixelRect{379, 15, 411, 47}));
    const WindowOrigin at = CenterConfirmWindow({0, 0, 1920, 1040}, l);
    // The window is the card plus 14 pixels, 434 by 198, so it is centred at (1920 - 434) / 2 =
    // 743.
    EXPECT_EQ(at.x, (1920 - 434) / 2);
    EXPECT_EQ(at.y, (1040 - 198) / 2);
}

TEST(ConfirmLayoutTest, WidthLimitsAndScale) {
    struct Case {
        const char* what;
        double scale;
        ConfirmMeasures measures;
        int width, height;
    };
    const Case cases[] = {
        // Longer than a line of 512: the card is 560 and the text wraps to two lines.
        {"long message", 1.0, Measures(900, 20, 20, 45), 560, 184 + 20},
        {"tall single line", 1.0, Measures(100, 22.1, 20, 45), 420, 187},
        {"long buttons widen the card", 1.0, Measures(100, 20, 150, 200),
         150 + 64 + 200 + 64 + 12 + 48, 184},
        {"the card never exceeds 560", 1.0, Measures(100, 20, 400, 400), 560, 184},
        {"150 %", 1.5, Measures(100, 20, 20, 20), 630, 72 + 36 + 30 + 42 + 60 + 36},
    };
    for (const Case& c : cases) {
        const ConfirmLayout l = LayoutConfirmDialog(c.scale, c.measures);
        EXPECT_EQ(l.width, c.width) << c.what;
        EXPECT_EQ(l.height, c.height) << c.what;
        // These hold in every case: cancel's right edge is the card's right edge (width + 7) less
        // a scaled 24, and confirm ends a scaled 12 before cancel.
        EXPECT_EQ(l.cancelRect.right, l.width + 7 - ScaledLength(c.scale, 24)) << c.what;
        EXPECT_EQ(l.confirmRect.right, l.cancelRect.left - ScaledLength(c.scale, 12)) << c.what;
    }
}

TEST(ConfirmLayoutTest, TargetsAndHeaderDrag) {
    const ConfirmLayout l = LayoutConfirmDialog(1.0, Measures(100, 20, 20, 45));
    struct Case {
        int x, y;
        ConfirmTarget target;
        bool drag;
    };
    const Case cases[] = {
        {l.confirmRect.left, l.confirmRect.top, ConfirmTarget::Confirm, false},
        {l.confirmRect.right, l.confirmRect.top, ConfirmTarget::None, false},  // the gap
        {l.cancelRect.right - 1, l.cancelRect.bottom - 1, ConfirmTarget::Cancel, false},
        {l.closeRect.left + 5, l.closeRect.top + 5, ConfirmTarget::Close, false},
        {100, 20, ConfirmTarget::None, true},       // header
        {100, 7 + 48, ConfirmTarget::None, false},  // just below the header
        {3, 20, ConfirmTarget::None, false},        // the shadow margin
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HitTarget(l, c.x, c.y), c.target) << c.x << "," << c.y;
        EXPECT_EQ(IsHeaderDrag(l, 1.0, c.x, c.y), c.drag) << c.x << "," << c.y;
    }
}

TEST(ConfirmKeysTest, FocusAndAnswers) {
    struct Case {
        int focus;
        DialogKey key;
        int newFocus;
        bool repaint;
        std::optional<bool> answer;
    };
    // Enter and Space answer with the focused button: focus 1 answers true and focus 2 answers
    // false. Escape answers false. Tab, Left and Right move the focus and ask for a repaint. Any
    // other key changes nothing.
    const Case cases[] = {
        {1, DialogKey::Enter, 1, false, true},         {2, DialogKey::Enter, 2, false, false},
        {1, DialogKey::Space, 1, false, true},         {2, DialogKey::Space, 2, false, false},
        {1, DialogKey::Escape, 1, false, false},       {1, DialogKey::Tab, 2, true, std::nullopt},
        {2, DialogKey::Left, 1, true, std::nullopt},   {1, DialogKey::Right, 2, true, std::nullopt},
        {1, DialogKey::Other, 1, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const KeyOutcome outcome = OnDialogKey(c.focus, c.key);
        EXPECT_EQ(outcome.focusedButton, c.newFocus);
        EXPECT_EQ(outcome.repaint, c.repaint);
        EXPECT_EQ(outcome.answer, c.answer);
    }
}

}  // namespace
}  // namespace corvel
