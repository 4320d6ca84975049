/*
 * Checks ScaleToDpi on the main window's logical rectangle at six DPI values, including 72 below
 * the 96 baseline, with each expected value truncated.
 */
#include "app/shell/window_geometry.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(WindowGeometry, LogicalRectangleScaledByMonitorDpiAndTruncated) {
    struct Case {
        unsigned dpi;
        WindowRect rect;
    };
    const Case cases[] = {
        {96, {10, 10, 384, 728}},   {144, {15, 15, 576, 1092}}, {120, {12, 12, 480, 910}},
        {168, {17, 17, 672, 1274}}, {192, {20, 20, 768, 1456}}, {72, {7, 7, 288, 546}},
    };
    for (const auto& c : cases) {
        // Streaming the DPI labels a failing case with the value that produced it.
        EXPECT_EQ(ScaleToDpi(kMainWindowLogical, c.dpi), c.rect) << c.dpi;
    }
}

}  // namespace
}  // namespace corvel
