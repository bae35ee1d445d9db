/*
 * Checks oversize_clamp against a table. A window more than 90 % of its monitor's logical size in
 * either dimension gets a smaller size suited to that monitor, and any other window gets nullopt.
 * For example, 90 % of 1080 is 972, so a window 994 tall is clamped, while 1728 is exactly 90 % of
 * 1920 and stays.
 */
#include <gtest/gtest.h>

#include "lib/geometry.h"

namespace tq::lib {
namespace {

TEST(OversizeClamp, ClampsOnlyWindowsTooLargeForTheirMonitor) {
    struct Case {
        Size window;
        Size monitor;
        double scale;
        std::optional<Size> expected;
    } cases[] = {
        {{1920, 1080}, {1920, 1080}, 1.0, Size{1280, 820}},
        {{1024, 700}, {1024, 700}, 1.0, Size{960, 600}},
        {{1728, 900}, {1920, 1080}, 1.0, std::nullopt},     // exactly 90 % wide is not more
        {{1729, 900}, {1920, 1080}, 1.0, Size{1280, 820}},  // one pixel more is
        {{1000, 994}, {1920, 1080}, 1.0, Size{1280, 820}},  // too tall alone
        {{3840, 2160}, {3840, 2160}, 2.0, Size{1280, 820}}, // logical 1920 × 1080
        {{1280, 820}, {1920, 1080}, 1.0, std::nullopt},
    };
    // The failure message names both sizes, so a failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(oversize_clamp(c.window, c.monitor, c.scale), c.expected)
            << c.window.width << "x" << c.window.height << " on " << c.monitor.width << "x" << c.monitor.height;
    }
}

} // namespace
} // namespace tq::lib
