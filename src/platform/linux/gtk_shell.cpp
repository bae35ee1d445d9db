#include "platform/linux/gtk_shell.h"

#include <future>
#include <libnotify/notify.h>
#include <string>
#include <thread>

#include "app_config/identity.h"
#include "core/log.h"

namespace tq::platform {
namespace {

std::thread::id main_thread = std::this_thread::get_id();

gboolean run_work(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

struct EntryData {
    GtkDesktop* desktop;
    std::string id;
};

void entry_activated(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<EntryData*>(data);
    entry->desktop->menu_entry_chosen(entry->id);
}

GtkWidget* build_menu(const std::vector<lib::MenuEntry>& entries, GtkDesktop* desktop) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        if (entry.kind == lib::MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            // Labels are the web UI's text: no mnemonics.
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_widget_set_name(item, entry.id.c_str());
            g_signal_connect_data(item, "activate", G_CALLBACK(entry_activated), new EntryData{desktop, entry.id},
                                  [](gpointer data, GClosure*) { delete static_cast<EntryData*>(data); },
                                  GConnectFlags(0));
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    g_object_ref_sink(menu);
    return menu;
}

void add_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
}

std::string path_of(GFile* file) {
    char* raw = g_file_get_path(file);
    std::string path = raw != nullptr ? raw : "";
    g_free(raw);
    return path;
}

struct SaveData {
    std::move_only_function<void(std::optional<std::filesystem::path>)> done;
};

struct OpenData {
    std::move_only_function<void(std::vector<std::filesystem::path>)> done;
};

struct MessageData {
    std::move_only_function<void(bool)> done;
};

lib::Rect rectangle(int x, int y, int width, int height, int scale) {
    return {x * scale, y * scale, width * scale, height * scale};
}

} // namespace

void on_main_thread(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                               delete_work);
}

void on_main_thread_and_wait(const std::function<void()>& work) {
    if (std::this_thread::get_id() == main_thread) {
        work();
        return;
    }
    std::promise<void> done;
    on_main_thread([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::set_main_window(GtkWindow* window, WebKitWebView* view) {
    m_window = window;
    m_view = view;
}

void GtkDesktop::create_tray(GdkPixbuf* icon, const std::string& tooltip, std::vector<lib::MenuEntry> menu,
                             std::function<void(const std::string&)> on_entry) {
    on_main_thread_and_wait([&] {
        m_on_entry = std::move(on_entry);
        GtkWidget* built = build_menu(menu, this);
        if (xembed_tray_present()) {
            m_tray = new_status_icon_tray(icon, tooltip, built, [this] { show_main_window(); });
        } else {
            log::get("tessavel_quorvan_lib::tray")->info("tray: no XEmbed tray, showing a StatusNotifier item");
            m_tray = new_indicator_tray(icon, tooltip, built);
        }
    });
}

void GtkDesktop::show_tray(std::string tooltip, std::vector<lib::MenuEntry> menu,
                           std::function<void(const std::string&)> on_entry) {
    create_tray(m_tray_icon, tooltip, std::move(menu), std::move(on_entry));
}

void GtkDesktop::menu_entry_chosen(const std::string& id) {
    if (m_on_entry) m_on_entry(id);
}

void GtkDesktop::show_main_window() {
    on_main_thread([this] {
        if (m_window == nullptr) return;
        gtk_window_deiconify(m_window);
        gtk_widget_show(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
    });
}

void GtkDesktop::hide_main_window() {
    on_main_thread([this] {
        if (m_window != nullptr) gtk_widget_hide(GTK_WIDGET(m_window));
    });
}

void GtkDesktop::request_exit(int code) {
    m_exit_code = code;
    on_main_thread([] { gtk_main_quit(); });
}

void GtkDesktop::request_restart() {
    m_restart = true;
    request_exit(0);
}

Result<lib::WindowInfo> GtkDesktop::main_window_info() {
    Result<lib::WindowInfo> info = fail("there is no main window");
    on_main_thread_and_wait([&] {
        if (m_window == nullptr) return;
        GtkWidget* widget = GTK_WIDGET(m_window);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        const int scale = gtk_widget_get_scale_factor(widget);
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(m_window, &x, &y);
        gtk_window_get_size(m_window, &width, &height);
        GdkRectangle frame{x, y, width, height};
        GdkWindowState state = GdkWindowState(0);
        if (gdk != nullptr) {
            gdk_window_get_frame_extents(gdk, &frame);
            state = gdk_window_get_state(gdk);
        }
        lib::WindowInfo described;
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkMonitor* here = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            auto entry = describe_monitor(monitor);
            if (monitor == here) described.current_monitor = entry;
            described.monitors.push_back(std::move(entry));
        }
        described.title = gtk_window_get_title(m_window) != nullptr ? gtk_window_get_title(m_window) : "";
        described.scale_factor = scale;
        described.inner = rectangle(x, y, width, height, scale);
        described.outer = rectangle(frame.x, frame.y, frame.width, frame.height, scale);
        described.visible = gtk_widget_get_visible(widget);
        described.focused = gtk_window_is_active(m_window) == TRUE;
        described.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        described.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        described.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        described.decorated = gtk_window_get_decorated(m_window) == TRUE;
        described.resizable = gtk_window_get_resizable(m_window) == TRUE;
        info = std::move(described);
    });
    return info;
}

Result<void> GtkDesktop::set_tray_menu(std::vector<lib::MenuEntry> menu) {
    Result<void> outcome = fail("no tray");
    on_main_thread_and_wait([&] {
        if (m_tray == nullptr) return;
        outcome = m_tray->set_menu(build_menu(menu, this));
    });
    return outcome;
}

void GtkDesktop::set_tray_tooltip(std::string tooltip) {
    on_main_thread([this, tooltip = std::move(tooltip)] {
        if (m_tray != nullptr) m_tray->set_tooltip(tooltip);
    });
}

// X11 desktops have no window badges.
void GtkDesktop::set_badge_count(unsigned) {}

void GtkDesktop::choose_save_path(lib::SaveDialog dialog,
                                  std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    auto* data = new SaveData{std::move(done)};
    on_main_thread([this, dialog = std::move(dialog), data] {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, m_window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* file_chooser = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
        gtk_file_chooser_set_current_name(file_chooser, dialog.suggested_name.c_str());
        if (dialog.extension) add_filter(file_chooser, *dialog.extension, {*dialog.extension});
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer raw) {
                             auto* data = static_cast<SaveData*>(raw);
                             std::optional<std::filesystem::path> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
                                 if (file != nullptr) {
                                     std::string path = path_of(file);
                                     if (!path.empty()) chosen = path;
                                     g_object_unref(file);
                                 }
                             }
                             auto done = std::move(data->done);
                             delete data;
                             g_object_unref(native);
                             done(std::move(chosen));
                         }),
                         data);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkDesktop::choose_open_paths(lib::OpenDialog dialog,
                                   std::move_only_function<void(std::vector<std::filesystem::path>)> done) {
    auto* data = new OpenData{std::move(done)};
    on_main_thread([this, dialog = std::move(dialog), data] {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            dialog.title.empty() ? nullptr : dialog.title.c_str(), m_window,
            dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        auto* file_chooser = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(file_chooser, dialog.multiple);
        for (const auto& filter : dialog.filters) add_filter(file_chooser, filter.name, filter.extensions);
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer raw) {
                             auto* data = static_cast<OpenData*>(raw);
                             std::vector<std::filesystem::path> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
                                 for (GSList* item = files; item != nullptr; item = item->next) {
                                     std::string path = path_of(G_FILE(item->data));
                                     if (!path.empty()) chosen.emplace_back(path);
                                 }
                                 g_slist_free_full(files, g_object_unref);
                             }
                             auto done = std::move(data->done);
                             delete data;
                             g_object_unref(native);
                             done(std::move(chosen));
                         }),
                         data);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkDesktop::show_message(lib::MessageBox box, std::move_only_function<void(bool)> done) {
    auto* data = new MessageData{std::move(done)};
    on_main_thread([this, box = std::move(box), data] {
        GtkMessageType type = box.kind == lib::MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : box.kind == lib::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
        GtkButtonsType buttons = box.buttons == lib::MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                 : box.buttons == lib::MessageButtons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                              : GTK_BUTTONS_OK;
        GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL, type, buttons, "%s", box.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             box.title.empty() ? std::string(app_config::product_name).c_str() : box.title.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer raw) {
                             auto* data = static_cast<MessageData*>(raw);
                             auto done = std::move(data->done);
                             delete data;
                             gtk_widget_destroy(GTK_WIDGET(widget));
                             done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                         }),
                         data);
        gtk_widget_show(dialog);
    });
}

Result<void> GtkDesktop::notify(const std::string& title, const std::string& body) {
    // libnotify keeps one connection to the notification service for the process.
    std::lock_guard lock(m_notify_mutex);
    if (!notify_is_initted() && !notify_init(std::string(app_config::product_name).c_str())) {
        return fail("the notification service is not available");
    }
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(notification, std::string(app_config::product_name).c_str());
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) return fail(take_error(error));
    return {};
}

bool GtkDesktop::notifications_available() {
    std::lock_guard lock(m_notify_mutex);
    if (!notify_is_initted() && !notify_init(std::string(app_config::product_name).c_str())) return false;
    char* name = nullptr;
    const bool answered = notify_get_server_info(&name, nullptr, nullptr, nullptr);
    g_free(name);
    return answered;
}

Result<void> GtkDesktop::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return fail(take_error(error));
    return {};
}

Result<void> GtkDesktop::reveal_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string item = uri;
    g_free(uri);
    // File managers that implement the common interface select the item in its folder;
    // without one the folder itself opens.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        const char* items[] = {item.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    if (error != nullptr) g_error_free(error);
    GFile* folder = g_file_new_for_path(path.parent_path().c_str());
    char* folder_uri = g_file_get_uri(folder);
    g_object_unref(folder);
    auto opened = open_url(folder_uri);
    g_free(folder_uri);
    return opened;
}

void GtkDesktop::emit(std::string_view event, const Json& payload) {
    m_page_events.push(event, payload);
}

} // namespace tq::platform
