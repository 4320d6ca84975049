#pragma once

namespace corvel {

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowRect&) const = default;
};

// The main window in logical units (96 DPI).
inline constexpr WindowRect kMainWindowLogical{10, 10, 384, 728};

// Each coordinate times DPI / 96, truncated.
WindowRect ScaleToDpi(const WindowRect& logical, unsigned dpi);

}  // namespace corvel
