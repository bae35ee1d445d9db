#pragma once

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>

#include "core/result.h"

namespace tq::platform {

// The notification-area icon `main`, whichever kind the desktop shows. Lives on the
// main thread; every method is called there.
class Tray {
public:
    virtual ~Tray() = default;
    // Installs `menu` in place of the old one; the tray takes over the caller's reference.
    // On failure the old menu stays and `menu` is released.
    [[nodiscard]] virtual Result<void> set_menu(GtkWidget* menu) = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
};

// True on X11 when a tray manager owns the system tray selection of the default
// screen (`_NET_SYSTEM_TRAY_S<screen number>`).
[[nodiscard]] bool xembed_tray_present();

// A GtkStatusIcon for XEmbed trays: a left click calls `on_activate`, the context click
// opens `menu` at the pointer.
[[nodiscard]] std::unique_ptr<Tray> new_status_icon_tray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu,
                                                         std::function<void()> on_activate);

// A StatusNotifier item (AppIndicator) for desktops without an XEmbed tray. Such hosts
// open the menu on a click; a middle click activates the menu entry named `open` (the
// widget name of the entry), where the host forwards it. The host reads the icon from a
// file: it is written as a PNG into a folder of this user's (the runtime folder, else the
// application data folder); without it the item still works, with the host's default
// picture.
[[nodiscard]] std::unique_ptr<Tray> new_indicator_tray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu);

} // namespace tq::platform
