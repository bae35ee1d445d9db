// The GTK backend's process, loop, tray, dialogs and notifications.
#include "platform/linux/gtk_shell.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "app_config/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/try.h"
#include "platform/linux/web_process_environment.h"

namespace tq::platform {
namespace {

std::thread::id main_thread = std::this_thread::get_id();

// Runs a heap-allocated std::function once on the main context. Returning G_SOURCE_REMOVE makes
// the source one-shot, and delete_work, which dispatch passes as the destroy notify, then frees
// the function.
gboolean run_work(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Copies the message out before freeing the GError, so the error's ownership ends here. A null
// error, or one without a message, yields "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// G_SOURCE_CONTINUE keeps the signal source installed, so a second SIGTERM, SIGINT or SIGHUP
// reaches the handler again.
gboolean termination_signal(gpointer backend) {
    static_cast<GtkBackend*>(backend)->termination_requested();
    return G_SOURCE_CONTINUE;
}

// One per menu item, owned by that item's "activate" connection: the destroy notify given in
// build_menu deletes it when the handler is disconnected or the item is finalised.
struct EntryData {
    GtkBackend* backend;
    std::string id;
};

void entry_activated(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<EntryData*>(data);
    entry->backend->menu_entry_chosen(entry->id);
}

// Builds a fresh GtkMenu on each call. Separators get no handler. Every other entry gets its id as
// the widget name and a copy in EntryData, so choosing it calls menu_entry_chosen with that id.
// g_object_ref_sink turns the floating reference into a full one, which goes with the returned
// menu to the tray.
GtkWidget* build_menu(const std::vector<lib::MenuEntry>& entries, GtkBackend* backend) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        if (entry.kind == lib::MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            // Labels are the web UI's text: no mnemonics.
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_widget_set_name(item, entry.id.c_str());
            g_signal_connect_data(item, "activate", G_CALLBACK(entry_activated), new EntryData{backend, entry.id},
                                  [](gpointer data, GClosure*) { delete static_cast<EntryData*>(data); },
                                  GConnectFlags(0));
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    g_object_ref_sink(menu);
    return menu;
}

// Each extension becomes a glob pattern: name "csv" with extensions {"csv", "txt"} matches "*.csv"
// and "*.txt". The chooser takes the filter.
void add_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
}

// g_file_get_path gives null for a file with no local path; the empty result lets callers drop
// such files.
std::string path_of(GFile* file) {
    g_autofree char* raw = g_file_get_path(file);
    return raw != nullptr ? raw : "";
}

// Carries a move-only callback through a response signal's gpointer. Each response handler moves
// the callback out, deletes this box and releases the dialog, and only then calls the callback, so
// the callback runs at most once and after the cleanup.
struct SaveData {
    std::move_only_function<void(std::optional<std::filesystem::path>)> done;
};

struct OpenData {
    std::move_only_function<void(std::vector<std::filesystem::path>)> done;
};

struct MessageData {
    std::move_only_function<void(bool)> done;
};

} // namespace

GtkBackend::GtkBackend() {
    // The allocator gives each thread that allocates a heap of its own, up to eight per
    // core, and keeps each one's memory; the window's threads allocate little and seldom,
    // so two heaps serve them.
    ::mallopt(M_ARENA_MAX, 2);
}

// Drops the reference that set_tray_icon took.
GtkBackend::~GtkBackend() {
    if (m_icon != nullptr) g_object_unref(m_icon);
}

// Without a runtime directory the claim does not fail: the program runs Unguarded and carries the
// folder error as text. Errors from SingleInstance::claim do propagate through TRY. HandedOver
// maps across, and any other role becomes First.
Result<lib::InstanceClaim> GtkBackend::claim_instance(const lib::Launch& launch) {
    auto folder = paths::runtime_dir();
    if (!folder) return lib::InstanceClaim{lib::InstanceRole::Unguarded, folder.error()};
    const auto role = TRY(SingleInstance::claim(*folder, launch, m_instance));
    return lib::InstanceClaim{
        role == SingleInstance::Role::HandedOver ? lib::InstanceRole::HandedOver : lib::InstanceRole::First, {}};
}

// Does nothing when no SingleInstance was kept by claim_instance.
void GtkBackend::serve_second_launches(std::function<void(lib::Launch)> handler) {
    if (m_instance) m_instance->serve(std::move(handler));
}

// Destroying the SingleInstance ends the serving of second launches.
void GtkBackend::release_instance() { m_instance.reset(); }

// The rendering mode is stored before GTK starts because create_window reads m_rendering later.
// gtk_init_check returns false, rather than exiting, when the toolkit cannot start.
bool GtkBackend::start() {
    const RenderingChoice rendering = choose_rendering(rendering_facts());
    m_rendering = rendering.mode;
    log::program()->info("window: {}", rendering.reason);
    ScopedEnvironment toolkit(toolkit_environment(rendering.mode));
    return gtk_init_check(nullptr, nullptr);
}

// Each call adds another three sources with this as their data, so the backend must outlive the
// main loop.
void GtkBackend::on_termination_request(std::function<void()> handler) {
    m_on_termination = std::move(handler);
    // Handled from the main loop, so a signal that arrives during start-up ends the
    // program as soon as the loop runs.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, termination_signal, this);
}

void GtkBackend::termination_requested() {
    if (m_on_termination) m_on_termination();
}

// On success execv replaces the process image with the current executable and the given argv,
// keeping the environment. It returns only on failure, and then the errno text is returned.
std::string GtkBackend::restart(char** argv) {
    auto program = paths::current_executable();
    if (program) ::execv(program->c_str(), argv);
    return std::strerror(errno);
}

// With the default context, g_main_context_invoke_full runs the work at once when the caller
// already owns that context, as the UI thread does inside the loop. Otherwise it queues the work
// for the loop. In both cases delete_work frees the heap copy afterwards.
void GtkBackend::dispatch(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                               delete_work);
}

// Compares against the thread that ran static initialisation, which is taken as the GTK thread.
bool GtkBackend::on_ui_thread() const { return std::this_thread::get_id() == main_thread; }

// Blocks until quit calls gtk_main_quit. Both must run on the loop's thread; other threads reach
// it through dispatch.
void GtkBackend::run() { gtk_main(); }

void GtkBackend::quit() { gtk_main_quit(); }

// The new reference is taken before the old one is dropped, so passing the icon already held
// leaves its count unchanged. Null clears the icon.
void GtkBackend::set_tray_icon(GdkPixbuf* icon) {
    if (icon != nullptr) g_object_ref(icon);
    if (m_icon != nullptr) g_object_unref(m_icon);
    m_icon = icon;
}

// on_entry is stored before the menu is built, because entries report through menu_entry_chosen.
// on_activate reaches only the status-icon tray, used when an XEmbed tray exists; the indicator
// tray gets the menu alone.
void GtkBackend::create_tray(const std::string& tooltip, const std::vector<lib::MenuEntry>& menu,
                             std::function<void(const std::string&)> on_entry, std::function<void()> on_activate) {
    m_on_entry = std::move(on_entry);
    GtkWidget* built = build_menu(menu, this);
    if (xembed_tray_present()) {
        m_tray = new_status_icon_tray(m_icon, tooltip, built, std::move(on_activate));
    } else {
        log::module("tray")->info("tray: no XEmbed tray, showing a StatusNotifier item");
        m_tray = new_indicator_tray(m_icon, tooltip, built);
    }
}

void GtkBackend::menu_entry_chosen(const std::string& id) {
    if (m_on_entry) m_on_entry(id);
}

// Builds a whole new menu each time and returns the tray's result for swapping it in.
Result<void> GtkBackend::set_tray_menu(const std::vector<lib::MenuEntry>& menu) {
    return m_tray->set_menu(build_menu(menu, this));
}

void GtkBackend::set_tray_tooltip(const std::string& tooltip) { m_tray->set_tooltip(tooltip); }

// X11 desktops have no window badges.
void GtkBackend::set_badge_count(unsigned) {}

// Returns at once. done later receives the chosen local path, or nullopt for cancel, close or a
// file without a local path. Overwrite confirmation asks before an existing file is replaced. With
// an extension such as "csv", one filter named "csv" matching "*.csv" is added. The response
// handler's g_object_unref releases the reference from gtk_file_chooser_native_new.
void GtkBackend::save_dialog(lib::SaveDialog dialog,
                             std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    auto* data = new SaveData{std::move(done)};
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
                             g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
                             if (file != nullptr) {
                                 std::string path = path_of(file);
                                 if (!path.empty()) chosen = path;
                             }
                         }
                         auto done = std::move(data->done);
                         delete data;
                         g_object_unref(native);
                         done(std::move(chosen));
                     }),
                     data);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// An empty title leaves the chooser's default title, and directory switches to folder selection.
// done receives an empty vector on cancel. Files without a local path are skipped.
// g_slist_free_full frees the list and unreferences each GFile.
void GtkBackend::open_dialog(lib::OpenDialog dialog,
                             std::move_only_function<void(std::vector<std::filesystem::path>)> done) {
    auto* data = new OpenData{std::move(done)};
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
}

// Unknown kinds show as information, and unknown button sets as a single OK. done gets true only
// for OK or Yes; Cancel, No and closing the dialog give false. The "%s" format keeps the message
// from being read as a printf format. gtk_widget_show does not wait, unlike gtk_dialog_run.
void GtkBackend::message_dialog(lib::MessageBox box, std::move_only_function<void(bool)> done) {
    auto* data = new MessageData{std::move(done)};
    GtkMessageType type = box.kind == lib::MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : box.kind == lib::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = box.buttons == lib::MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                             : box.buttons == lib::MessageButtons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                          : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL, type, buttons, "%s", box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer raw) {
                         auto* data = static_cast<MessageData*>(raw);
                         auto done = std::move(data->done);
                         delete data;
                         gtk_widget_destroy(GTK_WIDGET(widget));
                         done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     }),
                     data);
    gtk_widget_show(dialog);
}


// notify_init runs once, on the first call here or in notifications_available; later calls see
// notify_is_initted. The notification object is released right after being shown. A failed show
// turns the GError into the result's message.
Result<void> GtkBackend::notify(const std::string& title, const std::string& body) {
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

// Shares the one-time initialisation with notify. Availability means that the server-information
// query over the session bus succeeds. Only the name is requested, and g_autofree frees it.
bool GtkBackend::notifications_available() {
    std::lock_guard lock(m_notify_mutex);
    if (!notify_is_initted() && !notify_init(std::string(app_config::product_name).c_str())) return false;
    g_autofree char* name = nullptr;
    return notify_get_server_info(&name, nullptr, nullptr, nullptr);
}

// Starts the default handler for the URI's scheme with no launch context. The failure message
// comes from the GError.
Result<void> GtkBackend::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return fail(take_error(error));
    return {};
}

Result<void> GtkBackend::reveal_path(const std::filesystem::path& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* item = g_file_get_uri(file);
    // File managers that implement the common interface select the item in its folder;
    // without one the folder itself opens.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        const char* items[] = {item, nullptr};
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply != nullptr) return {};
    }
    g_autoptr(GFile) folder = g_file_new_for_path(path.parent_path().c_str());
    g_autofree char* folder_uri = g_file_get_uri(folder);
    return open_url(folder_uri);
}

} // namespace tq::platform
