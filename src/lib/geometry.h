#pragma once

#include <optional>

namespace tq::lib {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// The oversize rule applied to the main window at start: a window wider than 90 % or
// taller than 92 % of its monitor (both in physical pixels) gets a new logical size
// of at most 1280 × 820 and at least 960 × 600 (less only on a smaller monitor).
// Nothing when the window fits.
[[nodiscard]] std::optional<Size> oversize_clamp(Size window_physical, Size monitor_physical, double scale);

} // namespace tq::lib
