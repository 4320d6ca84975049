/*
 * Converts a rectangle in 96-DPI logical units to a monitor's DPI by scaling each of its four
 * coordinates by the same factor.
 */
#include "app/shell/window_geometry.h"

namespace corvel {

WindowRect ScaleToDpi(const WindowRect& logical, unsigned dpi) {
    const double scale = dpi / 96.0;
    // static_cast truncates, so 10 at 168 DPI is 17.5 and becomes 17.
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return {scaled(logical.x), scaled(logical.y), scaled(logical.width), scaled(logical.height)};
}

}  // namespace corvel
