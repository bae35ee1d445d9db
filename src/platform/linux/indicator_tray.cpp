#include <libayatana-appindicator/app-indicator.h>
#include <string>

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

class IndicatorTray final : public Tray {
public:
    IndicatorTray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu)
        : m_indicator(app_indicator_new(std::string(app_config::identifier).c_str(), icon_name,
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS)) {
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
    }

    ~IndicatorTray() override {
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
    AppIndicator* m_indicator;
};

} // namespace

std::unique_ptr<Tray> new_indicator_tray(GdkPixbuf* icon, const std::string& tooltip, GtkWidget* menu) {
    return std::make_unique<IndicatorTray>(icon, tooltip, menu);
}

} // namespace tq::platform
