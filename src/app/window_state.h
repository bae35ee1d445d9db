#pragma once

#include <filesystem>

#include "lib/window_backend.h"

namespace tq::app {

// The main window's geometry across runs, kept in ".window-state.json" in the
// application's configuration folder: size and position (physical pixels), maximized,
// visible, decorations and fullscreen. `remember_normal_geometry`, called whenever the
// window is configured, follows its size and position while it is neither maximized,
// fullscreen nor minimized, so that a maximized window is saved with the size it comes
// back to. Every method runs on the UI thread, with the main window there.
class WindowState {
public:
    explicit WindowState(std::filesystem::path file) : m_file(std::move(file)) {}

    // Applies the saved state for every kind, if there is one; the window is not shown
    // here unless it was saved visible and is hidden.
    void restore(lib::WindowBackend& window);
    void save(lib::WindowBackend& window);
    void remember_normal_geometry(lib::WindowBackend& window);

    // Whether the last restore maximized the window (before it is on screen the toolkit
    // cannot tell its maximized size yet).
    [[nodiscard]] bool restored_maximized() const { return m_restored_maximized; }

private:
    std::filesystem::path m_file;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    bool m_known = false;
    bool m_restored_maximized = false;
};

// The oversize rule at start (lib::oversize_clamp): a window larger than 90 % of its
// monitor's width or 92 % of its height is unmaximized, given the clamped logical size
// and centred on that monitor.
void clamp_oversized(lib::WindowBackend& window, bool maximized);

} // namespace tq::app
