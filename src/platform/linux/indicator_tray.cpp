#include <algorithm>
#include <libayatana-appindicator/app-indicator.h>
#include <string>
#include <string_view>

#include "app_config/identity.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/try.h"
#include "platform/linux/tray.h"

namespace tq::platform {
namespace {

// The name the host looks up in the icon folder: the file is this name plus ".png".
constexpr const char* icon_name = "tessavel-quorvan";

Result<std::filesystem::path> icon_folder() {
    if (auto runtime = paths::runtime_dir()) return *runtime / (std::string(app_config::identifier) + ".tray");
    if (auto data = paths::app_data()) return *data / "tray";
    return fail("neither the runtime folder nor the application data folder is known");
}

Result<std::filesystem::path> write_icon(GdkPixbuf* icon) {
    auto folder = TRY(icon_folder());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
    g_autofree gchar* buffer = nullptr;
    gsize size = 0;
    g_autoptr(GError) problem = nullptr;
    if (!gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", &problem, nullptr)) {
        return fail(problem != nullptr ? problem->message : "the icon could not be encoded");
    }
    TRY(files::replace_file(folder / (std::string(icon_name) + ".png"), std::string_view(buffer, size), 0644));
    return folder;
}

void add_to_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return;
    g_auto(GStrv) path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = folder == path[i];
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// The entry a middle click activates: the one whose widget is named `open`.
GtkWidget* open_entry(GtkWidget* menu) {
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* found = nullptr;
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        if (std::string_view(gtk_widget_get_name(GTK_WIDGET(child->data))) == "open") found = GTK_WIDGET(child->data);
    }
    return found;
}

// The StatusNotifier watcher, which the panel (or a helper of it) owns on the session bus.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// Waits between offers of the item to the watcher on the library's behalf (see below).
constexpr guint first_offer_after_ms = 2000;
constexpr guint last_offer_interval_ms = 32000;

// The object path the library exports the item at: its id with every character other
// than an ASCII letter or digit replaced by `_`.
std::string item_path(std::string_view id) {
    std::string clean(id);
    for (char& c : clean) {
        if (!g_ascii_isalnum(c)) c = '_';
    }
    return "/org/ayatana/NotificationItem/" + clean;
}

class IndicatorTray final : public Tray {
public:
    IndicatorTray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu)
        : m_indicator(app_indicator_new(std::string(app_config::identifier).c_str(), icon_name,
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS)),
          m_cancel(g_cancellable_new()) {
        if (auto folder = write_icon(icon)) {
            // Where no StatusNotifier host is (yet), the library shows a GtkStatusIcon of
            // its own, and each time it does it looks for this folder in the default icon
            // theme's search path with a loop that reads past the end of the list until it
            // meets a non-null pointer or unmapped memory (a crash under AddressSanitizer,
            // luck elsewhere). A folder already on the path ends that loop in bounds.
            add_to_icon_search_path(folder->string());
            app_indicator_set_icon_theme_path(m_indicator, folder->c_str());
        } else {
            log::module("tray")->warn("tray icon: {}", folder.error());
        }
        app_indicator_set_icon_full(m_indicator, icon_name, std::string(app_config::product_name).c_str());
        app_indicator_set_title(m_indicator, tooltip.c_str());
        (void)set_menu(menu);
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        m_connection_handler = g_signal_connect(m_indicator, "connection-changed",
                                                G_CALLBACK(&IndicatorTray::on_connection_changed), this);
        m_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &IndicatorTray::on_watcher_appeared, &IndicatorTray::on_watcher_vanished, this,
                                   nullptr);
    }

    ~IndicatorTray() override {
        g_cancellable_cancel(m_cancel);
        g_object_unref(m_cancel);
        g_bus_unwatch_name(m_watch);
        if (m_offer_timer != 0) g_source_remove(m_offer_timer);
        g_signal_handler_disconnect(m_indicator, m_connection_handler);
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
    }

    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    Result<void> set_menu(GtkWidget* menu) override {
        // The indicator keeps its own reference and publishes the menu over D-Bus.
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(m_indicator, open_entry(menu));
        g_object_unref(menu);
        return {};
    }

    void set_tooltip(const std::string& tooltip) override { app_indicator_set_title(m_indicator, tooltip.c_str()); }

private:
    // The library asks for the session bus and watches for the watcher at the same time,
    // and builds its watcher proxy with the bus it has been given so far. When the watcher
    // is reported first (the two answers race on a loaded machine), the proxy is never
    // built: the item is exported but never registered, and stays invisible until the
    // panel restarts. So while the watcher is there and the library has not reported
    // itself connected, the item is offered to the watcher from here, with the path the
    // library exported it at: a little after the watcher appears, then, while the watcher
    // refuses it, less and less often. A watcher keeps one entry per item, so an offer
    // that crosses the library's own is harmless.
    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->m_registered = connected != FALSE;
        if (self->m_registered) self->stop_offering();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->m_watcher_present = true;
        self->m_offer_interval_ms = first_offer_after_ms;
        self->schedule_offer();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->m_watcher_present = false;
        self->m_registered = false;
        self->stop_offering();
    }

    void schedule_offer() {
        if (m_registered || !m_watcher_present || m_offer_timer != 0) return;
        m_offer_timer = g_timeout_add(m_offer_interval_ms, &IndicatorTray::offer, this);
        m_offer_interval_ms = std::min(m_offer_interval_ms * 2, last_offer_interval_ms);
    }

    void stop_offering() {
        if (m_offer_timer != 0) g_source_remove(m_offer_timer);
        m_offer_timer = 0;
    }

    static gboolean offer(gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->m_offer_timer = 0;
        if (self->m_registered || !self->m_watcher_present) return G_SOURCE_REMOVE;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return G_SOURCE_REMOVE;
        const std::string path = item_path(app_config::identifier);
        log::module("tray")->info("tray: the StatusNotifier item has not registered itself; offering {}", path);
        g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->m_cancel,
                               &IndicatorTray::on_offered, self);
        return G_SOURCE_REMOVE;
    }

    static void on_offered(GObject* bus, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        // A cancelled call belongs to a tray that is gone.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* self = static_cast<IndicatorTray*>(data);
        if (reply != nullptr) {
            self->m_registered = true;
            return;
        }
        log::module("tray")->warn("tray: the StatusNotifier watcher refused the item: {}", error->message);
        self->schedule_offer();
    }

    AppIndicator* m_indicator;
    GCancellable* m_cancel;
    gulong m_connection_handler = 0;
    guint m_watch = 0;
    guint m_offer_timer = 0;
    guint m_offer_interval_ms = first_offer_after_ms;
    bool m_watcher_present = false;
    bool m_registered = false;
};

} // namespace

std::unique_ptr<Tray> new_indicator_tray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu) {
    return std::make_unique<IndicatorTray>(icon, tooltip, menu);
}

} // namespace tq::platform
