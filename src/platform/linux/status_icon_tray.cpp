/*
 * Shows the tray icon as a GtkStatusIcon for XEmbed trays on X11. The constructor takes over the
 * menu reference, creates the icon from the pixbuf and connects activate and popup-menu to static
 * functions that receive the object as user data. xembed_tray_present tells whether such a tray is
 * running.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <string>

#include "app_config/identity.h"
#include "core/owned.h"
#include "platform/linux/tray.h"

namespace tq::platform {
namespace {

// GtkStatusIcon is what XEmbed trays show; GTK 3 marks it deprecated in favour of
// desktop-specific replacements that trays like trayer do not speak.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public Tray {
public:
    StatusIconTray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu, std::function<void()> on_activate)
        : m_menu(menu), m_on_activate(std::move(on_activate)), m_icon(gtk_status_icon_new_from_pixbuf(icon)) {
        gtk_status_icon_set_name(m_icon.get(), std::string(app_config::identifier).c_str());
        gtk_status_icon_set_tooltip_text(m_icon.get(), tooltip.c_str());
        gtk_status_icon_set_visible(m_icon.get(), TRUE);
        g_signal_connect(m_icon.get(), "activate", G_CALLBACK(activated), this);
        g_signal_connect(m_icon.get(), "popup-menu", G_CALLBACK(popup), this);
    }

    // Disconnecting in the destructor body, before any member is released, keeps a signal on an
    // icon still referenced elsewhere from reaching a freed object.
    ~StatusIconTray() override { g_signal_handlers_disconnect_by_data(m_icon.get(), this); }

    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    Result<void> set_menu(GtkWidget* menu) override {
        // reset releases the previous menu and keeps the caller's reference, so this never fails.
        m_menu.reset(menu);
        return {};
    }

    void set_tooltip(const std::string& tooltip) override { gtk_status_icon_set_tooltip_text(m_icon.get(), tooltip.c_str()); }

private:
    static void activated(GtkStatusIcon*, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        if (tray->m_on_activate) tray->m_on_activate();
    }

    static void popup(GtkStatusIcon*, guint, guint, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        // Without a menu, a context click does nothing.
        if (tray->m_menu) gtk_menu_popup_at_pointer(GTK_MENU(tray->m_menu.get()), nullptr);
    }

    Owned<GtkWidget, g_object_unref> m_menu;
    std::function<void()> m_on_activate;
    Owned<GtkStatusIcon, g_object_unref> m_icon;
};

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    // Without a display, or on a display that is not X11, XEmbed trays cannot exist.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // On screen 0 this is "_NET_SYSTEM_TRAY_S0"; a running tray manager owns that selection.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

std::unique_ptr<Tray> new_status_icon_tray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu,
                                           std::function<void()> on_activate) {
    return std::make_unique<StatusIconTray>(icon, tooltip, menu, std::move(on_activate));
}

} // namespace tq::platform
