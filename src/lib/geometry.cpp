/*
 * Computes a smaller start-up size for a window too large for its monitor, in logical units
 * derived from the monitor's scale.
 */
#include "lib/geometry.h"

#include <algorithm>

namespace tq::lib {

std::optional<Size> oversize_clamp(Size window, Size monitor, double scale) {
    if (!(window.width > 0.9 * monitor.width || window.height > 0.92 * monitor.height)) return std::nullopt;
    // A scale of zero or less is treated as 1, which keeps the division meaningful.
    if (scale <= 0) scale = 1;
    const double logical_width = monitor.width / scale;
    const double logical_height = monitor.height / scale;
    // A 3840 × 2160 monitor at scale 2 is 1920 × 1080 logical, which gives 1280 × 820; a 1024 ×
    // 768 monitor at scale 1 gives 960 × 652.8.
    return Size{
        std::max(std::min(0.85 * logical_width, 1280.0), std::min(logical_width, 960.0)),
        std::max(std::min(0.85 * logical_height, 820.0), std::min(logical_height, 600.0)),
    };
}

} // namespace tq::lib
