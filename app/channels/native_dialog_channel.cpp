// clang-format off
#include <windows.h>
// GDI+ needs the COM property types that WIN32_LEAN_AND_MEAN leaves out.
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>
#include <flutter_windows.h>

#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "app/channels/channels.h"
#include "app/channels/confirm_dialog.h"

namespace corvel {

namespace {

// Registered once by ShowConfirmDialog and used to create every dialog window.
constexpr wchar_t kDialogClass[] = L"TarvoNativeConfirmDialog";
constexpr int kMargin = 7;  // room for the shadow around the card, not scaled

using Result = std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>>;

// Holds one open dialog's state; ShowConfirmDialog allocates it, and its window owns it through
// GWLP_USERDATA until WM_DESTROY deletes it. hoverTarget holds a HitTarget value as an int: 1 and
// 2 for the confirm and cancel buttons, 3 for the close box and 0 for nothing. focusedButton uses
// 1 and 2 and starts on confirm, and answered lets the result be answered only once.
struct ConfirmDialogState {
    std::wstring message, confirmText, cancelText;
    Result result;
    ConfirmLayout layout;
    double scale = 1.0;
    int hoverTarget = 0;
    int focusedButton = 1;
    bool answered = false;
    bool trackingMouse = false;
};

// At most one dialog is tracked: ShowConfirmDialog refuses a second one while this window still
// exists, and WM_DESTROY clears it.
HWND dialogWindow = nullptr;
// GDI+ is started with the first dialog and its token kept; a zero token means GDI+ has not been
// started yet.
ULONG_PTR gdiplusToken = 0;
// Stays false after a failed registration, so the next dialog tries again.
bool dialogClassRegistered = false;

// Converts UTF-8 to UTF-16 in two passes: the first call asks for the length, and the second fills
// a string of that size. Empty or unconvertible text gives an empty string.
std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The system message font's face and style, at `pixels`.
std::unique_ptr<Gdiplus::Font> MakeFont(double pixels) {
    LOGFONTW face{};
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = 504;
    // Falls back to the stock GUI font when the nonclient metrics cannot be read.
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0)) {
        face = metrics.lfMessageFont;
    } else {
        GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof face, &face);
    }
    int style = Gdiplus::FontStyleRegular;
    // GDI+ styles are only bold or regular, so any weight from FW_BOLD up counts as bold.
    if (face.lfWeight >= FW_BOLD)
        style |= Gdiplus::FontStyleBold;
    if (face.lfItalic)
        style |= Gdiplus::FontStyleItalic;
    const auto size = static_cast<Gdiplus::REAL>(pixels);
    // The system message face is tried first, then Segoe UI. A face that is not installed shows up
    // as a bad status or an unavailable font, and the next one is tried.
    for (const wchar_t* name : {static_cast<const wchar_t*>(face.lfFaceName), L"Segoe UI"}) {
        auto font = std::make_unique<Gdiplus::Font>(name, size, style, Gdiplus::UnitPixel);
        if (font->GetLastStatus() == Gdiplus::Ok && font->IsAvailable()) {
            return font;
        }
    }
    // Neither face exists (a bare system): any installed family still shows the texts.
    Gdiplus::InstalledFontCollection installed;
    const INT count = installed.GetFamilyCount();
    if (count > 0) {
        std::vector<Gdiplus::FontFamily> families(static_cast<size_t>(count));
        INT found = 0;
        installed.GetFamilies(count, families.data(), &found);
        // A sans-serif face first: the first family may well be a symbol font.
        for (const bool sansOnly : {true, false}) {
            for (INT i = 0; i < found; ++i) {
                Gdiplus::FontFamily& family = families[static_cast<size_t>(i)];
                wchar_t name[LF_FACESIZE] = {};
                family.GetFamilyName(name);
                // wcsstr is case-sensitive, so in the first pass only family names containing
                // "Sans" count.
                if (sansOnly && !std::wcsstr(name, L"Sans")) {
                    continue;
                }
                auto font =
                    std::make_unique<Gdiplus::Font>(&family, size, style, Gdiplus::UnitPixel);
                if (font->GetLastStatus() == Gdiplus::Ok && font->IsAvailable()) {
                    return font;
                }
            }
        }
    }
    // When no family could be opened, the generic sans-serif family is the last resort.
    return std::make_unique<Gdiplus::Font>(Gdiplus::FontFamily::GenericSansSerif(), size, style,
                                           Gdiplus::UnitPixel);
}

// Fonts are built again for every layout and every render, at pixel sizes scaled from 16 for the
// message and 14 for the title and buttons.
struct Fonts {
    std::unique_ptr<Gdiplus::Font> message, title, button;
    explicit Fonts(double scale)
        : message(MakeFont(ScaledLength(scale, 16))),
          title(MakeFont(ScaledLength(scale, 14))),
          button(MakeFont(ScaledLength(scale, 14))) {}
};

// Button texts are centred both ways on one line and end in an ellipsis when they are wider than
// the button.
void ButtonFormat(Gdiplus::StringFormat& format) {
    format.SetAlignment(Gdiplus::StringAlignmentCenter);
    format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
    format.SetFormatFlags(format.GetFormatFlags() | Gdiplus::StringFormatFlagsNoWrap |
                          Gdiplus::StringFormatFlagsNoClip);
    format.SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
}

// Measures the texts on a 1x1 bitmap, which exists only to give MeasureString a Graphics with the
// same anti-aliased text hint as Render. LayoutConfirmDialog then places everything from those
// numbers.
ConfirmLayout Layout(const ConfirmDialogState& state) {
    Gdiplus::Bitmap bitmap(1, 1, PixelFormat32bppPARGB);
    Gdiplus::Graphics graphics(&bitmap);
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    const Fonts fonts(state.scale);

    Gdiplus::StringFormat nearFormat(Gdiplus::StringFormat::GenericTypographic());
    nearFormat.SetAlignment(Gdiplus::StringAlignmentNear);
    nearFormat.SetFormatFlags(nearFormat.GetFormatFlags() | Gdiplus::StringFormatFlagsNoClip);
    Gdiplus::StringFormat button(Gdiplus::StringFormat::GenericTypographic());
    ButtonFormat(button);

    // The box is 100000 tall so its height never cuts the text, and a width of 100000 keeps a
    // single-line measure from wrapping.
    auto measure = [&](const std::wstring& text, const Gdiplus::Font& font,
                       const Gdiplus::StringFormat& format, float width) {
        Gdiplus::RectF bounds;
        graphics.MeasureString(text.c_str(), -1, &font, Gdiplus::RectF(0, 0, width, 100000.0f),
                               &format, &bounds);
        return bounds;
    };
    ConfirmMeasures measures;
    measures.messageWidth = measure(state.message, *fonts.message, nearFormat, 100000.0f).Width;
    // Lets LayoutConfirmDialog ask for the wrapped message height at a width it chooses. The
    // lambda captures this function's graphics, fonts and format by reference, so it is only valid
    // during that call.
    measures.messageHeight = [&](int width) {
        return static_cast<double>(
            measure(state.message, *fonts.message, nearFormat, static_cast<float>(width)).Height);
    };
    measures.confirmTextWidth = measure(state.confirmText, *fonts.button, button, 100000.0f).Width;
    measures.cancelTextWidth = measure(state.cancelText, *fonts.button, button, 100000.0f).Width;
    return LayoutConfirmDialog(state.scale, measures);
}

// Builds four quarter arcs of diameter d, clockwise from the top-left corner (180°, 270°, 0°,
// 90°), and closes them into one figure; a zero or negative radius gives a plain rectangle.
void RoundedRect(Gdiplus::GraphicsPath& path, Gdiplus::RectF r, float radius) {
    const float d = radius * 2;
    if (d <= 0) {
        path.AddRectangle(r);
        return;
    }
    path.AddArc(r.X, r.Y, d, d, 180, 90);
    path.AddArc(r.X + r.Width - d, r.Y, d, d, 270, 90);
    path.AddArc(r.X + r.Width - d, r.Y + r.Height - d, d, d, 0, 90);
    path.AddArc(r.X, r.Y + r.Height - d, d, d, 90, 90);
    path.CloseFigure();
}

// Turns PixelRect edges into a GDI+ origin and size: left 10, top 20, right 110, bottom 60 gives
// (10, 20, 100, 40).
Gdiplus::RectF F(const PixelRect& r) {
    return Gdiplus::RectF(static_cast<float>(r.left), static_cast<float>(r.top),
                          static_cast<float>(r.right - r.left),
                          static_cast<float>(r.bottom - r.top));
}

void FillRounded(Gdiplus::Graphics& g, Gdiplus::RectF r, float radius, Gdiplus::ARGB colour) {
    Gdiplus::GraphicsPath path;
    RoundedRect(path, r, radius);
    Gdiplus::SolidBrush brush{Gdiplus::Color(colour)};
    g.FillPath(&brush, &path);
}

// Buttons are ids 1 (confirm) and 2 (cancel), matching hoverTarget and focusedButton.
void DrawButton(Gdiplus::Graphics& g, const ConfirmDialogState& s, const PixelRect& rect,
                const std::wstring& text, const Gdiplus::Font& font, bool confirm) {
    const int id = confirm ? 1 : 2;
    // The outline width is the scale rounded to whole pixels, doubled on the focused button: at
    // scale 1.5 it is 2 px, or 4 px with focus.
    float pen = static_cast<float>(std::lround(s.scale));
    if (s.focusedButton == id)
        pen *= 2;
    Gdiplus::RectF r = F(rect);
    // A stroke is centred on its path, so shrinking the rectangle by half the pen keeps the whole
    // outline inside the button.
    r.Inflate(-pen / 2, -pen / 2);
    const auto radius = static_cast<float>(8 * s.scale);
    Gdiplus::GraphicsPath path;
    RoundedRect(path, r, radius);
    if (s.hoverTarget == id) {
        Gdiplus::SolidBrush fill{Gdiplus::Color(confirm ? 0xFFF0F6FF : 0xFFF5F5F5)};
        g.FillPath(&fill, &path);
    }
    Gdiplus::Pen outline(Gdiplus::Color(confirm ? 0xFF147DFF : 0xFFDCDCDC), pen);
    g.DrawPath(&outline, &path);
    Gdiplus::StringFormat format;
    ButtonFormat(format);
    Gdiplus::SolidBrush ink{Gdiplus::Color(0xFF181818)};
    // The text is centred in the full rectangle, not in the shrunken one.
    g.DrawString(text.c_str(), -1, &font, F(rect), &format, &ink);
}

// Draws the whole card into a 32-bit top-down DIB and hands it to UpdateLayeredWindow. Nothing
// else changes the window's pixels, so every hover or focus change calls this again.
void Render(HWND window, const ConfirmDialogState& s) {
    const ConfirmLayout& l = s.layout;
    const int width = l.width + 2 * kMargin;
    const int height = l.height + 2 * kMargin;
    auto sc = [&](double n) { return ScaledLength(s.scale, n); };

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Without the DIB nothing is drawn, and the window keeps whatever it last showed.
    if (!dib || !bits) {
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        return;
    }
    HGDIOBJ old = SelectObject(memory, dib);
    {
        // The bitmap writes straight into the DIB's memory at 4 bytes a pixel, premultiplied as
        // the alpha blend below needs.
        Gdiplus::Bitmap surface(width, height, width * 4, PixelFormat32bppPARGB,
                                static_cast<BYTE*>(bits));
        Gdiplus::Graphics g(&surface);
        g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
        g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
        g.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
        // Everything outside the card is fully transparent, so the layered window shows whatever
        // is behind it there.
        g.Clear(Gdiplus::Color(0, 0, 0, 0));
        const Fonts fonts(s.scale);
        const auto radius = static_cast<float>(8 * s.scale);

        // Draws the shadow as five translucent rings, from 5 px out down to 1 px, each painted
        // over the last. Pixels nearer the card are covered by more layers and so come out darker.
        // The rings are not scaled and fit inside kMargin.
        for (int inflate = 5; inflate >= 1; --inflate) {
            Gdiplus::RectF r = F(l.cardRect);
            r.Inflate(static_cast<float>(inflate), static_cast<float>(inflate));
            FillRounded(g, r, radius + inflate, 0x1AE5E6EB);
        }
        // The card's border uses the same rounded-scale pen and half-pen inset as the buttons.
        const auto pen = static_cast<float>(std::lround(s.scale));
        Gdiplus::RectF card = F(l.cardRect);
        card.Inflate(-pen / 2, -pen / 2);
        Gdiplus::GraphicsPath cardPath;
        RoundedRect(cardPath, card, radius);
        Gdiplus::SolidBrush white{Gdiplus::Color(0xFFFFFFFF)};
        g.FillPath(&white, &cardPath);
        Gdiplus::Pen border(Gdiplus::Color(0xFFE6E6E6), pen);
        g.DrawPath(&border, &cardPath);

        Gdiplus::StringFormat titleFormat;
        titleFormat.SetAlignment(Gdiplus::StringAlignmentNear);
        titleFormat.SetLineAlignment(Gdiplus::StringAlignmentCenter);
        titleFormat.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
        titleFormat.SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
        Gdiplus::SolidBrush blue{Gdiplus::Color(0xFF1677FF)};
        // The title fills the header band, sc(48) tall, from sc(48) past the card's left edge to
        // sc(8) before the close box; the icon sits in the space to its left.
        const float titleLeft = static_cast<float>(l.cardRect.left + sc(48));
        const Gdiplus::RectF titleBox(titleLeft, static_cast<float>(l.cardRect.top),
                                      static_cast<float>(l.closeRect.left - sc(8)) - titleLeft,
                                      static_cast<float>(sc(48)));
        g.DrawString(L"Corvel", -1, fonts.title.get(), titleBox, &titleFormat, &blue);

        if (s.hoverTarget == 3) {
            FillRounded(g, F(l.closeRect), static_cast<float>(6 * s.scale), 0xFFF5F5F5);
        }
        // The close cross is two diagonals through the box's centre, each arm 5 px times the
        // scale, so 10 px at scale 2.
        const float cx = (l.closeRect.left + l.closeRect.right) / 2.0f;
        const float cy = (l.closeRect.top + l.closeRect.bottom) / 2.0f;
        const auto half = static_cast<float>(5 * s.scale);
        Gdiplus::Pen cross(Gdiplus::Color(0xFF1677FF), static_cast<float>(1.4 * s.scale));
        g.DrawLine(&cross, cx - half, cy - half, cx + half, cy + half);
        g.DrawLine(&cross, cx + half, cy - half, cx - half, cy + half);

        Gdiplus::StringFormat messageFormat;
        messageFormat.SetAlignment(Gdiplus::StringAlignmentNear);
        Gdiplus::SolidBrush ink{Gdiplus::Color(0xFF181818)};
        g.DrawString(s.message.c_str(), -1, fonts.message.get(), F(l.messageRect), &messageFormat,
                     &ink);
        DrawButton(g, s, l.confirmRect, s.confirmText, *fonts.button, true);
        DrawButton(g, s, l.cancelRect, s.cancelText, *fonts.button, false);
    }

    // The icon is sc(24) square, sc(16) in from the card's left edge and centred vertically in the
    // sc(48) header band.
    const int icon = sc(24);
    const int iconX = l.cardRect.left + sc(16);
    const int iconY = l.cardRect.top + (sc(48) - icon) / 2;
    HICON appIcon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, icon, icon, 0));
    if (appIcon) {
        DrawIconEx(memory, iconX, iconY, appIcon, icon, icon, 0, nullptr, DI_NORMAL);
        // GdiFlush makes sure DrawIconEx has finished writing the bits before they are changed
        // directly.
        GdiFlush();
        // GDI leaves the alpha of what it drew at 0; the icon square is opaque.
        auto* pixels = static_cast<uint32_t*>(bits);
        // The loops stop at the bitmap's right and bottom edges.
        for (int y = iconY; y < iconY + icon && y < height; ++y) {
            for (int x = iconX; x < iconX + icon && x < width; ++x) {
                pixels[y * width + x] |= 0xFF000000u;
            }
        }
        DestroyIcon(appIcon);
    }

    SIZE size{width, height};
    POINT source{0, 0};
    // AC_SRC_ALPHA blends with each pixel's own alpha at full overall opacity, which is why the
    // bits are premultiplied.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(window, screen, nullptr, &size, memory, &source, 0, &blend, ULW_ALPHA);

    // The DIB is selected out before it is deleted, and the screen DC is released last.
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// The flag turns a second choice into a no-op, and the result is moved out before Success so it
// cannot be answered again. DestroyWindow runs WM_DESTROY, which frees state, so nothing may touch
// state after it.
void Answer(HWND window, ConfirmDialogState& state, bool value) {
    if (state.answered) {
        return;
    }
    state.answered = true;
    if (state.result) {
        Result result = std::move(state.result);
        result->Success(flutter::EncodableValue(value));
    }
    DestroyWindow(window);
}

// Every other key maps to Other.
DialogKey KeyOf(WPARAM key) {
    switch (key) {
        case VK_TAB:
            return DialogKey::Tab;
        case VK_LEFT:
            return DialogKey::Left;
        case VK_RIGHT:
            return DialogKey::Right;
        case VK_RETURN:
            return DialogKey::Enter;
        case VK_SPACE:
            return DialogKey::Space;
        case VK_ESCAPE:
            return DialogKey::Escape;
        default:
            return DialogKey::Other;
    }
}

// Messages that arrive before ShowConfirmDialog stores the state, or after WM_DESTROY clears it,
// go to the default procedure.
LRESULT CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = reinterpret_cast<ConfirmDialogState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!state) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // The coordinates are signed 16-bit values, so positions left of or above the client area stay
    // negative; only the mouse cases read them.
    const int x = static_cast<short>(LOWORD(lparam));
    const int y = static_cast<short>(HIWORD(lparam));
    switch (message) {
        case WM_MOUSEMOVE: {
            // WM_MOUSELEAVE arrives only while TrackMouseEvent is armed. It disarms after each
            // leave, so the flag is cleared there and tracking is armed again on the next move.
            if (!state->trackingMouse) {
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
                state->trackingMouse = TrackMouseEvent(&track);
            }
            const int target = static_cast<int>(HitTarget(state->layout, x, y));
            // Only a change of target repaints, so ordinary mouse moves cost nothing.
            if (target != state->hoverTarget) {
                state->hoverTarget = target;
                Render(window, *state);
            }
            return 0;
        }
        case WM_MOUSELEAVE:
            state->trackingMouse = false;
            if (state->hoverTarget != 0) {
                state->hoverTarget = 0;
                Render(window, *state);
            }
            return 0;
        case WM_LBUTTONDOWN:
            // To drag by the header, the mouse capture is released and a caption click is sent, so
            // the system moves the window as it would by a title bar.
            if (IsHeaderDrag(state->layout, state->scale, x, y)) {
                ReleaseCapture();
                SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
            }
            return 0;
        case WM_LBUTTONUP:
            // The choice is made when the button is released; pressing it only starts a header
            // drag.
            switch (HitTarget(state->layout, x, y)) {
                case ConfirmTarget::Confirm:
                    Answer(window, *state, true);
                    break;
                case ConfirmTarget::Cancel:
                case ConfirmTarget::Close:
                    Answer(window, *state, false);
                    break;
                case ConfirmTarget::None:
                    break;
            }
            return 0;
        case WM_KEYDOWN: {
            // Render comes before Answer because Answer destroys the window and frees state.
            const KeyOutcome outcome = OnDialogKey(state->focusedButton, KeyOf(wparam));
            state->focusedButton = outcome.focusedButton;
            if (outcome.repaint) {
                Render(window, *state);
            }
            if (outcome.answer) {
                Answer(window, *state, *outcome.answer);
            }
            return 0;
        }
        // Closing the window counts as cancel.
        case WM_CLOSE:
            Answer(window, *state, false);
            return 0;
        // Painting only validates the region, since the image comes from UpdateLayeredWindow;
        // returning 1 for WM_ERASEBKGND keeps the background from being erased.
        case WM_PAINT: {
            PAINTSTRUCT paint;
            BeginPaint(window, &paint);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_DESTROY:
            // Every call is answered once, also when the card goes without a choice.
            if (!state->answered) {
                state->answered = true;
                if (state->result) {
                    Result result = std::move(state->result);
                    result->Success(flutter::EncodableValue(false));
                }
            }
            // The pointer is cleared before the delete, so any later message takes the default
            // path above.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            delete state;
            // Only this window's handle is forgotten.
            if (dialogWindow == window) {
                dialogWindow = nullptr;
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Opens the card and hands it `result`; false leaves `result` with the caller.
bool ShowConfirmDialog(const std::wstring& message, const std::wstring& confirmText,
                       const std::wstring& cancelText, Result& result) {
    // When a dialog is already open, it is brought to the front and the caller keeps the result,
    // which RegisterNativeDialogChannel then answers through a message box.
    if (dialogWindow && IsWindow(dialogWindow)) {
        SetForegroundWindow(dialogWindow);
        return false;
    }
    if (!gdiplusToken) {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&gdiplusToken, &input, nullptr);
    }
    HINSTANCE module = GetModuleHandleW(nullptr);
    if (!dialogClassRegistered) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DialogProc;
        windowClass.hInstance = module;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kDialogClass;
        dialogClassRegistered = RegisterClassExW(&windowClass) != 0;
    }

    // Held by unique_ptr until the window exists, so a failed CreateWindowExW frees it.
    auto state = std::make_unique<ConfirmDialogState>();
    state->message = message;
    state->confirmText = confirmText;
    state->cancelText = cancelText;
    POINT cursor{};
    GetCursorPos(&cursor);
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    const UINT dpi = FlutterDesktopGetDpiForMonitor(monitor);
    // The scale comes from the DPI of the monitor under the cursor: 144 dpi gives 1.5, and 0 falls
    // back to 1.0.
    state->scale = dpi == 0 ? 1.0 : dpi / 96.0;
    state->layout = Layout(*state);

    // The primary screen's size is used when the monitor's work area cannot be read.
    PixelRect area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        area = {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
    }
    const WindowOrigin origin = CenterConfirmWindow(area, state->layout);
    // The window is layered for per-pixel alpha, a tool window so it stays off the taskbar, and
    // topmost; its size adds kMargin on each side for the shadow.
    HWND window =
        CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kDialogClass, L"Corvel",
                        WS_POPUP, origin.x, origin.y, state->layout.width + 2 * kMargin,
                        state->layout.height + 2 * kMargin, nullptr, nullptr, module, nullptr);
    if (!window) {
        return false;
    }
    // The result moves only now, so every false return leaves it with the caller.
    state->result = std::move(result);
    // From here on the window owns the state, and WM_DESTROY deletes it.
    ConfirmDialogState* owned = state.release();
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owned));
    // Rendering before ShowWindow gives the layered window its image before it appears.
    Render(window, *owned);
    dialogWindow = window;
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
    return true;
}

}  // namespace

void RegisterNativeDialogChannel(flutter::BinaryMessenger* messenger) {
    flutter::MethodChannel<flutter::EncodableValue> channel(
        messenger, "tarvo/native_dialog", &flutter::StandardMethodCodec::GetInstance());
    channel.SetMethodCallHandler([](const flutter::MethodCall<flutter::EncodableValue>& call,
                                    Result result) {
        if (call.method_name() != "showConfirm") {
            result->NotImplemented();
            return;
        }
        // All three texts are converted from UTF-8 before either path uses them.
        const ConfirmTexts texts = ParseConfirmArguments(call.arguments());
        const std::wstring message = Wide(texts.message);
        // True means the dialog now holds the result and answers it when it closes.
        if (ShowConfirmDialog(message, Wide(texts.confirmText), Wide(texts.cancelText), result)) {
            return;
        }
        // If no dialog could be shown, a modal box with only the message and OK/Cancel blocks this
        // handler until it is closed; OK answers true, and anything else answers false.
        const int choice = MessageBoxW(nullptr, message.c_str(), L"Corvel",
                                       MB_OKCANCEL | MB_SETFOREGROUND | MB_TOPMOST);
        result->Success(flutter::EncodableValue(choice == IDOK));
    });
}

}  // namespace corvel
