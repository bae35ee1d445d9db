#include "platform/linux/window_mode.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>

#include <csignal>
#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include "app_config/assets.h"
#include "app_config/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "lib/app.h"
#include "lib/page_events.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/rendering.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/web_process_environment.h"
#include "platform/linux/webview_schemes.h"
#include "platform/linux/window_state.h"

namespace tq::platform {
namespace {

constexpr std::chrono::seconds tick_period{15};

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(101);
}

// What the program carries inside itself and checks once at start: the web UI's entry
// document and the application icon.
struct Context {
    std::string icon_png;
    bool has_entry_document = false;
};

void* build_context(void* out) {
    auto* context = static_cast<Context*>(out);
    context->has_entry_document = app_config::asset_bytes(app_config::embedded_assets(), "/index.html").has_value();
    if (auto icon = app_config::app_icon_png()) context->icon_png = std::move(*icon);
    return nullptr;
}

Context materialize_context() {
    Context context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, build_context, &context) != 0) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!context.has_entry_document) {
        std::fprintf(stderr, "Tessavel Quorvan: the embedded web UI has no entry document\n");
        std::_Exit(101);
    }
    return context;
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

// `quorvan://tick` every period until destroyed; destroying it waits for its thread,
// so that no tick is emitted through a desktop that is already gone.
class Tick {
public:
    explicit Tick(lib::Events& events) : m_thread([this, &events] { run(events); }) {}
    ~Tick() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Tick(const Tick&) = delete;
    Tick& operator=(const Tick&) = delete;

private:
    void run(lib::Events& events) {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, tick_period, [this] { return m_stopping; })) {
            lock.unlock();
            events.emit(lib::tick_event, nullptr);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread; // last: started once the members it uses exist
};

// A termination signal is a request to exit like Quit in the menu: the exit hooks still
// end the agents' process trees and the window state is still saved.
gboolean exit_on_signal(gpointer desktop) {
    static_cast<GtkDesktop*>(desktop)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

bool is_page_uri(const char* uri) {
    return uri != nullptr && (std::string_view(uri) == page_origin ||
                              std::string_view(uri).starts_with(std::string(page_origin) + "/"));
}

void open_outside(const char* uri) {
    if (uri == nullptr) return;
    std::string_view text(uri);
    if (text.starts_with("https://") || text.starts_with("http://") || text.starts_with("mailto:")) {
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The window only ever shows the embedded web UI; links elsewhere open in the
    // person's browser when they clicked them.
    if (webkit_navigation_action_is_user_gesture(action)) open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean return_freed_memory(gpointer) {
    ::malloc_trim(0);
    return G_SOURCE_REMOVE;
}

void page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    log::get("tessavel_quorvan_lib")->info("window: page loaded");
    // Start-up leaves freed memory in the allocator's heaps (the page's first requests,
    // the features' set-up), which it would keep all day; a few seconds after the page
    // loaded, that work is over.
    g_timeout_add_seconds(5, return_freed_memory, nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(page_load_changed), nullptr);
}

// A page that starts loading is a new listener: the old page's events and question go.
void page_replaced(WebKitWebView*, WebKitLoadEvent event, gpointer desktop) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkDesktop*>(desktop)->page_events().reset();
}

// Closing the main window only hides it; the tray brings it back.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer data) {
    static_cast<WindowState*>(data)->save(GTK_WINDOW(window));
    gtk_widget_hide(window);
    return TRUE;
}

struct Window {
    GtkWindow* window;
    WebKitWebView* view;
};

Window create_main_window(WebKitWebContext* context, GdkPixbuf* icon, bool automation, Rendering rendering,
                          WindowState& state) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (rendering == Rendering::Software) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(page_load_changed), nullptr);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(app_config::product_name).c_str());
    gtk_window_set_default_size(window, app_config::main_window_width, app_config::main_window_height);
    GdkGeometry minimum{};
    minimum.min_width = app_config::main_window_min_width;
    minimum.min_height = app_config::main_window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon(window, icon);
    gtk_widget_set_name(GTK_WIDGET(window), std::string(app_config::main_window_label).c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), &state);
    state.track(window);
    webkit_web_view_load_uri(view, (std::string(page_origin) + "/" + std::string(app_config::main_window_content)).c_str());
    return {window, view};
}

#ifdef TQ_AUTOMATION
struct Automation {
    WebKitWebView* view;
    GtkDesktop* desktop;
};

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Automation*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tessavel-quorvan");
    webkit_application_info_set_version(info, 0, 1, 61);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

void automation_closed(WebKitWebView*, gpointer data) {
    static_cast<Automation*>(data)->desktop->request_exit(0);
}
#endif

std::filesystem::path window_state_file() {
    if (auto folder = paths::app_config()) return *folder / ".window-state.json";
    return {};
}

[[noreturn]] void restart(char** argv) {
    auto program = paths::current_executable();
    if (program) ::execv(program->c_str(), argv);
    std::fprintf(stderr, "Tessavel Quorvan: cannot restart: %s\n", std::strerror(errno));
    std::_Exit(1);
}

} // namespace

int run_window_mode(const WindowModeOptions& options, const std::function<void(lib::App&)>& assemble) {
    const bool automation = options.automation;
    const lib::Launch& launch = options.launch;
    // The allocator gives each thread that allocates a heap of its own, up to eight per
    // core, and keeps each one's memory; the window's threads allocate little and seldom,
    // so two heaps serve them.
    ::mallopt(M_ARENA_MAX, 2);

    // One window-mode process per user: a later launch hands its arguments to the first
    // and ends, before any window exists. An automation session drives its own
    // process and is left out.
    std::unique_ptr<SingleInstance> instance;
    std::string instance_problem;
    if (!automation) {
        auto folder = paths::runtime_dir();
        if (folder) {
            auto role = SingleInstance::claim(*folder, launch, instance);
            if (!role) {
                // Without the lock or an answer from its holder, a second window would
                // fight the first over the same files.
                std::fprintf(stderr, "%s\n", role.error().c_str());
                return 1;
            }
            if (*role == SingleInstance::Role::HandedOver) return 0;
        } else {
            instance_problem = folder.error();
        }
    }

    if (auto data = paths::app_data()) log::init(*data / "logs");
    else log::init({});
    if (!instance_problem.empty()) {
        log::get("tessavel_quorvan_lib")->warn("single instance: {}", instance_problem);
    }

    const RenderingFacts facts = rendering_facts();
    const RenderingChoice rendering = choose_rendering(facts);
    log::get("tessavel_quorvan_lib")->info("window: {}", rendering.reason);
    {
        ScopedEnvironment toolkit(toolkit_environment(rendering.mode));
        if (!gtk_init_check(nullptr, nullptr)) fatal("error while building Tessavel Quorvan");
    }

    lib::Runtime runtime;
    GtkDesktop desktop;
    // Handled from the main loop, so a signal that arrives during start-up ends the
    // program as soon as the loop runs.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, exit_on_signal, &desktop);
    lib::Commands commands(runtime);
    lib::App app(commands, desktop, desktop, runtime);
    lib::add_next_events_command(commands, desktop.page_events());
    assemble(app);

    Context context = materialize_context();
    GdkPixbuf* icon = context.icon_png.empty() ? nullptr : pixbuf_from_png(context.icon_png);
    if (icon == nullptr) fatal("app icon");

    if (rendering.mode == Rendering::Software) {
        // Painted in software, the page arrives as finished bitmaps; WebKit's DMA-BUF
        // renderer, which the window process otherwise sets up with a GL stack for
        // composited frames, would cost about 5 MiB for nothing. WebKit reads it in
        // this process at times of its own choosing, so it stays set.
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    }
    WindowState window_state(window_state_file());
    WebKitWebContext* web_context = nullptr;
    Window main{};
    {
        // The web process starts with the view.
        ScopedEnvironment tuning(javascript_tuning);
        web_context = webkit_web_context_new();
        register_schemes(web_context, commands);
        main = create_main_window(web_context, icon, automation, rendering.mode, window_state);
    }
    desktop.set_main_window(main.window, main.view);
    g_signal_connect(main.view, "load-changed", G_CALLBACK(page_replaced), &desktop);
    desktop.set_tray_icon(icon);

#ifdef TQ_AUTOMATION
    Automation automation_data{main.view, &desktop};
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), &automation_data);
        g_signal_connect(main.view, "close", G_CALLBACK(automation_closed), &automation_data);
    }
#endif

    // Start-up work, in the order the features added it, once the window exists and
    // before the loop runs; the tray icon is among it.
    auto tick = std::make_unique<Tick>(desktop);
    app.run_start_hooks(launch);
    if (instance) {
        // A second launch's arguments go to the features first (its links, say); the
        // window comes forward either way.
        instance->serve([&app, &desktop](lib::Launch later) {
            on_main_thread([&app, &desktop, later = std::move(later)] {
                app.run_second_launch_hooks(later);
                desktop.show_main_window();
            });
        });
    }

    window_state.restore(main.window);
    clamp_oversized(main.window, window_state.restored_maximized());
    gtk_widget_show_all(GTK_WIDGET(main.view));
    if (!options.background) gtk_widget_show_all(GTK_WIDGET(main.window));
    else gtk_widget_hide(GTK_WIDGET(main.window));

    gtk_main();
    // The page's open question is answered while its view still exists.
    desktop.page_events().reset();
    window_state.save(main.window);
    tick.reset();
    app.run_exit_hooks();
    if (desktop.restart_requested()) {
        instance.reset();
        restart(options.argv);
    }
    return desktop.exit_code();
}

} // namespace tq::platform
