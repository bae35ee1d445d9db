// Desktops without an XEmbed tray get a StatusNotifier item. These tests give the program
// an X display of its own with no tray on it and stand in for the StatusNotifier host on
// the session bus: they own the watcher name, take the item's registration and read and
// drive the item and its menu over D-Bus, the way a panel does.
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

#include "lib/desktop_shell.h"
#include "platform/linux/gtk_shell.h"
#include "shell/tray_menu.h"
#include "support/child_program.h"
#include "support/temp_home.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// An X server of the test's own: the shared session's display runs an XEmbed tray.
class PrivateDisplay {
public:
    explicit PrivateDisplay(const std::filesystem::path& folder) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Xvfb writes the display number into its descriptor 3.
        m_server = std::make_unique<ChildProgram>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            folder / "xvfb.log", ends[1]);
        ::close(ends[1]);
        // The number comes in more than one write, and the server gives up when the
        // pipe closes before the last one: read up to the end of the line.
        std::string number;
        char piece = 0;
        while (::read(ends[0], &piece, 1) == 1 && piece != '\n') number += piece;
        ::close(ends[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start: " + m_server->output());
        m_name = ":" + number;
    }

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] std::string output() const { return m_server->output(); }

private:
    std::unique_ptr<ChildProgram> m_server;
    std::string m_name;
};

// Runs the default main context (where replies to the test's calls and, in-process, the
// item itself are served) until `condition` holds.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the watcher takes the first registration it is sent, or loses it: it neither
// answers nor shows the item, as when an item's registration never reaches the panel.
enum class FirstRegistration { Taken, Lost };

// The StatusNotifier watcher and host: its own bus connection, served by its own thread.
class WatcherStandIn {
public:
    explicit WatcherStandIn(FirstRegistration first = FirstRegistration::Taken) : m_lose_first(first == FirstRegistration::Lost) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) throw std::runtime_error(error->message);
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (m_bus == nullptr) throw std::runtime_error(error->message);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<std::string> ready;
        m_thread = std::thread([this, &ready] { serve(ready); });
        if (auto problem = ready.get_future().get(); !problem.empty()) {
            stop();
            throw std::runtime_error(problem);
        }
    }

    ~WatcherStandIn() { stop(); }

    [[nodiscard]] GDBusConnection* bus() const { return m_bus; }

    // The bus name and object path of the first item that registered.
    [[nodiscard]] std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lock(m_mutex);
        return m_item;
    }

private:
    void serve(std::promise<std::string>& ready) {
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, &error);
        static const GDBusInterfaceVTable vtable{&WatcherStandIn::method_call, &WatcherStandIn::get_property, nullptr,
                                                 {}};
        m_registration = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                           &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        GVariant* owned = m_registration == 0
                              ? nullptr
                              : g_dbus_connection_call_sync(
                                    m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        guint32 answer = 0;
        if (owned != nullptr) {
            g_variant_get(owned, "(u)", &answer);
            g_variant_unref(owned);
        }
        if (error != nullptr) {
            ready.set_value(error->message);
            g_error_free(error);
        } else if (answer != 1) {
            ready.set_value("another program owns org.kde.StatusNotifierWatcher");
        } else {
            ready.set_value("");
            g_main_loop_run(m_loop);
        }
        g_main_context_pop_thread_default(m_context);
    }

    void stop() {
        if (m_thread.joinable()) {
            g_main_context_invoke(m_context, +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, m_loop);
            m_thread.join();
        }
        if (m_registration != 0) g_dbus_connection_unregister_object(m_bus, m_registration);
        m_registration = 0;
        if (m_lost != nullptr) {
            g_dbus_method_invocation_return_dbus_error(m_lost, "org.freedesktop.DBus.Error.Failed", "lost");
            m_lost = nullptr;
        }
        if (m_bus != nullptr) {
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
            m_bus = nullptr;
        }
        if (m_loop != nullptr) g_main_loop_unref(m_loop);
        if (m_context != nullptr) g_main_context_unref(m_context);
        m_loop = nullptr;
        m_context = nullptr;
    }

    static void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<WatcherStandIn*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            if (std::exchange(self->m_lose_first, false)) {
                self->m_lost = invocation; // answered when the watcher stops
                return;
            }
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // Items name either their object path (on the caller's connection) or a bus name.
            std::pair<std::string, std::string> item =
                service[0] == '/' ? std::pair<std::string, std::string>{sender, service}
                                  : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(self->m_mutex);
                if (!self->m_item) self->m_item = item;
            }
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer data) {
        auto* self = static_cast<WatcherStandIn*>(data);
        const std::string_view property(name);
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->m_mutex);
        if (self->m_item) g_variant_builder_add(&items, "s", (self->m_item->first + self->m_item->second).c_str());
        return g_variant_builder_end(&items);
    }

    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    guint m_registration = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::optional<std::pair<std::string, std::string>> m_item;
    bool m_lose_first = false;
    GDBusMethodInvocation* m_lost = nullptr;
};

// A loaded machine may take its time: every wait here is for a condition, and its limit
// only says when to give up.
constexpr auto call_limit = 60s;

struct CallOutcome {
    GVariant* reply = nullptr; // owned by the caller
    std::string error;
};

// A call from the host's side; the reply is awaited with the default context running.
CallOutcome try_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                     const char* method, GVariant* parameters) {
    struct Pending {
        bool done = false;
        CallOutcome outcome;
    } pending;
    g_dbus_connection_call(
        bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(std::chrono::milliseconds(call_limit).count()), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            GError* error = nullptr;
            pending->outcome.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                pending->outcome.error = error->message;
                g_error_free(error);
            }
            pending->done = true;
        },
        &pending);
    // The D-Bus timeout ends the call; the reply (or its error) always comes.
    (void)pump_until([&] { return pending.done; }, call_limit + 10s);
    if (!pending.done) pending.outcome.error = std::string(method) + " got no answer";
    return pending.outcome;
}

// A call that must succeed.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
    auto outcome = try_call(bus, name, path, interface, method, parameters);
    EXPECT_EQ(outcome.error, "") << method;
    return outcome.reply;
}

// A property of the item as the host reads it.
std::string item_property(WatcherStandIn& host, const char* name) {
    auto [bus_name, path] = *host.item();
    auto [reply, error] = try_call(host.bus(), bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    // Read while the item changes, a property may be briefly unreadable: the error is the
    // value, which a wait goes on from and a failed check shows.
    if (reply == nullptr) return "(" + error + ")";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : g_variant_print(value, FALSE);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

struct MenuEntryShown {
    int id = 0;
    std::string label; // as the person reads it; "-" for a separator
};

// Menu labels mark a mnemonic with "_" and a literal underscore with "__".
std::string shown_text(std::string_view label) {
    std::string text;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '_') text += label[i];
        else if (i + 1 < label.size() && label[i + 1] == '_') text += label[++i];
    }
    return text;
}

// The top level of the item's menu as the host reads it.
std::vector<MenuEntryShown> menu_layout(WatcherStandIn& host) {
    const std::string bus_name = host.item()->first;
    const std::string menu_path = item_property(host, "Menu");
    if (!g_variant_is_object_path(menu_path.c_str())) return {MenuEntryShown{0, menu_path}};
    std::vector<MenuEntryShown> entries;
    const char* none[] = {nullptr};
    auto [reply, error] = try_call(host.bus(), bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii^as)", 0, 1, none));
    // As with a property: a menu being replaced may be briefly unreadable.
    if (reply == nullptr) return {MenuEntryShown{0, "(" + error + ")"}};
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntryShown entry;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(properties, "type", "&s", &text) && std::string_view(text) == "separator") {
            entry.label = "-";
        } else if (g_variant_lookup(properties, "label", "&s", &text)) {
            entry.label = shown_text(text);
        }
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
        entries.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

std::vector<std::string> labels_of(const std::vector<MenuEntryShown>& entries) {
    std::vector<std::string> labels;
    for (const auto& entry : entries) labels.push_back(entry.label);
    return labels;
}

// Clicks the entry with this label. The program replaces its menu whenever the page sends
// its attention items, which numbers the entries anew: the layout is read just before the
// click, and again when a replacement took the clicked entry away in between.
void click(WatcherStandIn& host, const std::string& label) {
    std::string problem;
    const bool clicked = pump_until(
        [&] {
            const auto entries = menu_layout(host);
            auto entry = std::ranges::find(entries, label, &MenuEntryShown::label);
            if (entry == entries.end()) {
                problem = "not in the menu: " + ::testing::PrintToString(labels_of(entries));
                return false;
            }
            const std::string menu_path = item_property(host, "Menu");
            auto [reply, error] =
                try_call(host.bus(), host.item()->first, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u));
            if (reply != nullptr) g_variant_unref(reply);
            problem = error;
            return error.empty();
        },
        call_limit);
    EXPECT_TRUE(clicked) << label << ": " << problem;
}

void middle_click(WatcherStandIn& host) {
    auto [bus_name, path] = *host.item();
    GVariant* reply =
        call(host.bus(), bus_name, path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    if (reply != nullptr) g_variant_unref(reply);
}

struct ShownWindow {
    std::string id;
    int width = 0;
    int height = 0;
};

// The program's windows that are shown on the test's display.
std::vector<ShownWindow> shown_windows(pid_t pid) {
    std::vector<ShownWindow> windows;
    std::istringstream ids(run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        ShownWindow window{id};
        std::istringstream lines(run_capture("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("WIDTH=")) window.width = std::atoi(line.c_str() + 6);
            if (line.starts_with("HEIGHT=")) window.height = std::atoi(line.c_str() + 7);
        }
        windows.push_back(window);
    }
    return windows;
}

// The program's tray icon: its small window.
std::optional<std::string> tray_icon_window(pid_t pid) {
    for (const auto& window : shown_windows(pid)) {
        if (window.width > 0 && window.width <= 64 && window.height <= 64) return window.id;
    }
    return std::nullopt;
}

// The tray menu while it is open: the program's shown window taller than an icon (the
// main window stays hidden in these tests).
bool tray_menu_open(pid_t pid) {
    return std::ranges::any_of(shown_windows(pid), [](const ShownWindow& window) { return window.height > 64; });
}

class TraylessDesktop : public ::testing::Test {
protected:
    TempHome home;
    PrivateDisplay display{home.path()};
    ScopedEnv display_env{"DISPLAY", display.name()};
};

class IndicatorTrayTest : public TraylessDesktop {
protected:
    WatcherStandIn host;
};

TEST_F(IndicatorTrayTest, WithoutAnXEmbedTrayTheProgramShowsAStatusNotifierItem) {
    ChildProgram app(built_program("tessavel-quorvan"), {"--background"}, home.path() / "app.log");
    ASSERT_TRUE(pump_until([&] { return host.item().has_value(); }, 60s)) << app.output();

    EXPECT_EQ(item_property(host, "Title"), "Tessavel Quorvan");
    EXPECT_EQ(item_property(host, "Status"), "Active");
    EXPECT_EQ(item_property(host, "Id"), "dev.tessavel.quorvan");
    // The host finds the application icon as a PNG in the folder the item names.
    const std::filesystem::path icon =
        std::filesystem::path(item_property(host, "IconThemePath")) / (item_property(host, "IconName") + ".png");
    std::ifstream file(icon, std::ios::binary);
    std::string signature(8, '\0');
    file.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << icon;

    std::vector<MenuEntryShown> menu;
    ASSERT_TRUE(pump_until([&] { return (menu = menu_layout(host)).size() == 4; }, 60s))
        << ::testing::PrintToString(labels_of(menu));
    EXPECT_EQ(labels_of(menu), (std::vector<std::string>{"Open Quorvan", "New Chat", "-", "Quit Tessavel Quorvan"}));

    // A middle click brings the hidden window back, as "Open Quorvan" does.
    const std::string find_window = "xdotool search --onlyvisible --pid " + std::to_string(app.pid()) +
                                    " --name '^Tessavel Quorvan$' 2>/dev/null";
    ASSERT_EQ(run_capture(find_window), "");
    middle_click(host);
    std::string window;
    EXPECT_TRUE(pump_until([&] { return !(window = run_capture(find_window)).empty(); }, 30s));
    run_capture("xdotool windowunmap " + window);
    EXPECT_TRUE(pump_until([&] { return run_capture(find_window).empty(); }, 30s));

    click(host, "Quit Tessavel Quorvan");
    EXPECT_EQ(app.wait(20s), 0) << app.output();
}

// Started before any panel, as autostart may do: with neither an XEmbed tray nor a
// StatusNotifier host at start-up, the item still shows itself in a tray that comes later,
// as an icon whose click opens the menu.
TEST_F(TraylessDesktop, ATrayThatStartsLaterStillGetsTheIcon) {
    ChildProgram app(built_program("tessavel-quorvan"), {"--background"}, home.path() / "app.log");
    ASSERT_TRUE(app.wait_for_output("tray: no XEmbed tray", 60s)) << app.output();
    ChildProgram tray("/usr/bin/trayer",
                      {"--edge", "top", "--align", "right", "--SetDockType", "false", "--SetPartialStrut", "false"},
                      home.path() / "trayer.log");
    std::optional<std::string> icon;
    ASSERT_TRUE(eventually([&] { return (icon = tray_icon_window(app.pid())).has_value(); }, 30s))
        << app.output();

    // The menu's last entry is Quit. Each step waits for what it needs, never for a fixed
    // time: the tray may still be placing the icon when it is first clicked, a click while
    // the menu is open closes it, and keys sent before the menu opened reach nothing. The
    // menu may also be replaced (and so closed) while it is open, as the page sends the
    // tray's entries when it has loaded: then it is opened again.
    EXPECT_TRUE(eventually(
        [&] {
            if (!tray_menu_open(app.pid())) {
                run_capture("xdotool mousemove --window " + *icon + " 4 4 click 1");
                if (!eventually([&] { return tray_menu_open(app.pid()); }, 5s)) return false;
            }
            run_capture("xdotool key End sleep 0.2 key Return");
            return app.wait(5s).has_value();
        },
        90s));
    EXPECT_EQ(app.wait(0ms), 0) << app.output();
}

// The same backend in this process, driven through the desktop shell as the tray
// commands drive it.
TEST_F(IndicatorTrayTest, AReplacedMenuAndTooltipReachTheHost) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << display.output();
    platform::GtkBackend backend;
    lib::DesktopShell desktop(backend, "Tessavel Quorvan");
    EXPECT_EQ(desktop.set_tray_menu(shell::build_tray_menu({}, 0)).error(), "no tray");

    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(icon, 0x3366ccff);
    backend.set_tray_icon(icon);
    g_object_unref(icon);
    std::vector<std::string> chosen;
    desktop.show_tray(shell::tray_tooltip(0), shell::build_tray_menu({}, 0),
                      [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(pump_until([&] { return host.item().has_value(); }, 30s));

    // The icon's folder is on the icon theme's search path before the library looks for
    // it there: its own search for it reads past the end of the list (see the tray).
    gchar** search_path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &search_path, &count);
    std::vector<std::string> folders(search_path, search_path + count);
    g_strfreev(search_path);
    EXPECT_EQ(std::ranges::count(folders, item_property(host, "IconThemePath")), 1);

    const std::vector<shell::TrayItem> items{{"abc", "Review the_plan"}};
    ASSERT_TRUE(desktop.set_tray_menu(shell::build_tray_menu(items, 2)));
    desktop.set_tray_tooltip(shell::tray_tooltip(3));
    const std::vector<std::string> expected{
        "Review the_plan", "2 decisions waiting", "-", "Open Quorvan", "New Chat", "-", "Quit Tessavel Quorvan"};
    std::vector<MenuEntryShown> menu;
    ASSERT_TRUE(pump_until([&] { return labels_of(menu = menu_layout(host)) == expected; }, 60s))
        << ::testing::PrintToString(labels_of(menu));
    std::string title;
    EXPECT_TRUE(pump_until([&] { return (title = item_property(host, "Title")) == "Tessavel Quorvan — 3 waiting"; }, 60s))
        << title;

    // The middle click follows the new menu's Open entry; entries report their ids. Each
    // is awaited before the next, as the two may be dispatched in either order.
    middle_click(host);
    EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }, 60s));
    click(host, "Review the_plan");
    EXPECT_TRUE(pump_until([&] { return chosen.size() >= 2; }, 60s));
    EXPECT_EQ(chosen, (std::vector<std::string>{"open", "attn:abc"}));
}

class LosingWatcherTest : public TraylessDesktop {
protected:
    WatcherStandIn host{FirstRegistration::Lost};
};

// An item whose registration did not reach the watcher (the library can also fail to send
// it, when it learns of the watcher before it has its bus) is offered again, and the host
// then reads the item and its menu.
TEST_F(LosingWatcherTest, AnItemTheWatcherDidNotTakeIsOfferedAgain) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << display.output();
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(icon, 0x3366ccff);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open");
    gtk_widget_set_name(open, "open");
    gtk_widget_show(open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    g_object_ref_sink(menu);
    auto tray = platform::new_indicator_tray(icon, "Tray", menu);
    g_object_unref(icon);

    ASSERT_TRUE(pump_until([&] { return host.item().has_value(); }, 60s));
    EXPECT_EQ(item_property(host, "Id"), "dev.tessavel.quorvan");
    EXPECT_EQ(item_property(host, "Status"), "Active");
    std::vector<MenuEntryShown> entries;
    EXPECT_TRUE(pump_until([&] { return labels_of(entries = menu_layout(host)) == std::vector<std::string>{"Open"}; }, 60s))
        << ::testing::PrintToString(labels_of(entries));
}

// What the indicator library says when it learns of the watcher before it has its bus.
// The tray registers the item itself then (see the test above); the library keeps the
// reference it took for the proxy it never built, so the item outlives the tray.
constexpr std::string_view watcher_race_complaint = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

// Counts what GLib, GTK and the indicator libraries complain about (criticals and
// warnings) while it lives; the library's race is noted apart.
class Complaints {
public:
    Complaints() {
        m_previous = g_log_set_default_handler(
            +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
                auto* complaints = static_cast<Complaints*>(self);
                if (message == watcher_race_complaint) {
                    complaints->m_watcher_race = true;
                } else if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
                    complaints->m_texts.push_back(std::string(domain != nullptr ? domain : "") + ": " + message);
                }
                g_log_default_handler(domain, level, message, nullptr);
            },
            this);
    }
    ~Complaints() { g_log_set_default_handler(m_previous, nullptr); }
    Complaints(const Complaints&) = delete;
    Complaints& operator=(const Complaints&) = delete;

    [[nodiscard]] const std::vector<std::string>& texts() const { return m_texts; }
    [[nodiscard]] bool watcher_race() const { return m_watcher_race; }

private:
    GLogFunc m_previous = nullptr;
    std::vector<std::string> m_texts;
    bool m_watcher_race = false;
};

// A menu as the shell builds one (owned by the caller), with an `open` entry for the
// middle click, that records when it is finalized.
GtkWidget* watched_menu(const std::string& label, bool& finalized) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_name(open, "open");
    gtk_widget_show(open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    g_object_ref_sink(menu);
    finalized = false;
    g_object_set_data_full(G_OBJECT(menu), "finalized", &finalized, [](gpointer flag) { *static_cast<bool*>(flag) = true; });
    return menu;
}

// Each backend releases a menu once it has replaced it (a tray's menu is replaced at every
// change of the attention items), without a complaint from the libraries that exported
// it, and its last menu when it goes.
TEST_F(IndicatorTrayTest, AReplacedMenuIsReleased) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << display.output();
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(icon, 0x3366ccff);
    struct Backend {
        const char* name;
        std::function<std::unique_ptr<platform::Tray>(GtkWidget*)> make;
    };
    const Backend backends[] = {
        {"StatusNotifier item", [&](GtkWidget* menu) { return platform::new_indicator_tray(icon, "Tray", menu); }},
        {"XEmbed icon", [&](GtkWidget* menu) { return platform::new_status_icon_tray(icon, "Tray", menu, [] {}); }},
    };
    for (const auto& backend : backends) {
        SCOPED_TRACE(backend.name);
        Complaints complaints;
        constexpr int menus = 4;
        bool finalized[menus] = {};
        auto tray = backend.make(watched_menu("Open 0", finalized[0]));
        const bool exported = std::string_view(backend.name) == "StatusNotifier item";
        if (exported) {
            ASSERT_TRUE(pump_until([&] { return host.item().has_value(); }, 30s));
        }
        for (int i = 1; i < menus; ++i) {
            // The host has read the menu it replaces and follows each replacement.
            ASSERT_TRUE(tray->set_menu(watched_menu("Open " + std::to_string(i), finalized[i])));
            if (exported) {
                std::vector<MenuEntryShown> menu;
                const std::vector<std::string> expected{"Open " + std::to_string(i)};
                ASSERT_TRUE(pump_until([&] { return labels_of(menu = menu_layout(host)) == expected; }, 60s))
                    << ::testing::PrintToString(labels_of(menu));
            }
        }
        EXPECT_TRUE(pump_until([&] { return std::all_of(finalized, finalized + menus - 1, std::identity()); }, 30s))
            << ::testing::PrintToString(std::vector<bool>(finalized, finalized + menus));
        EXPECT_FALSE(finalized[menus - 1]);
        if (exported) middle_click(host); // the new menu's entry stays the target
        tray.reset();
        if (!complaints.watcher_race()) {
            EXPECT_TRUE(pump_until([&] { return finalized[menus - 1]; }, 30s));
        }
        EXPECT_EQ(complaints.texts(), std::vector<std::string>{});
    }
    g_object_unref(icon);
}

} // namespace
} // namespace tq::test
