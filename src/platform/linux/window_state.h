#pragma once

#include <filesystem>
#include <gtk/gtk.h>

namespace tq::platform {

// The main window's geometry across runs, kept in ".window-state.json" in the
// application's configuration folder: size and position (physical pixels), maximized,
// visible, decorations and fullscreen. `track` follows the window's size and position
// while it is neither maximized nor fullscreen, so that a maximized window is saved
// with the size it comes back to.
class WindowState {
public:
    explicit WindowState(std::filesystem::path file) : m_file(std::move(file)) {}

    void track(GtkWindow* window);
    // Applies the saved state for every kind, if there is one; the window is not shown
    // here unless it was saved visible and is hidden.
    void restore(GtkWindow* window);
    void save(GtkWindow* window);

    // Whether the last restore maximized the window (before it is mapped GTK cannot
    // tell its maximized size yet).
    [[nodiscard]] bool restored_maximized() const { return m_restored_maximized; }

    // Called by the window's configure handler.
    void remember_normal_geometry(GtkWindow* window);

private:
    std::filesystem::path m_file;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    bool m_known = false;
    bool m_restored_maximized = false;
};

// The oversize rule at start: a window larger than 90 % of its monitor's width or 92 %
// of its height is unmaximized, given the clamped logical size and centred.
void clamp_oversized(GtkWindow* window, bool maximized);

} // namespace tq::platform
