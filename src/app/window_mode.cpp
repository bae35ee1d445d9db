#include "app/window_mode.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/window_state.h"
#include "app_config/assets.h"
#include "app_config/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "lib/desktop_shell.h"
#include "lib/invoke.h"
#include "lib/page_events.h"

namespace tq::app {
namespace {

using lib::invoke::page_origin;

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

// `quorvan://tick` every period until destroyed; destroying it waits for its thread,
// so that no tick is emitted through a shell that is already gone.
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

bool is_page_uri(std::string_view uri) {
    return uri == page_origin || uri.starts_with(std::string(page_origin) + "/");
}

// The window only ever shows the embedded web UI; links elsewhere open in the person's
// browser when they clicked them.
bool allow_navigation(lib::WindowBackend& backend, const std::string& uri, bool new_window, bool user_gesture) {
    if (!new_window && is_page_uri(uri)) return true;
    if (user_gesture && (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:"))) {
        (void)backend.open_url(uri);
    }
    return false;
}

std::filesystem::path window_state_file() {
    if (auto folder = paths::app_config()) return *folder / ".window-state.json";
    return {};
}

lib::WindowSetup main_window_setup(std::string icon_png, bool automation) {
    lib::WindowSetup setup;
    setup.title = std::string(app_config::product_name);
    setup.name = std::string(app_config::main_window_label);
    setup.width = app_config::main_window_width;
    setup.height = app_config::main_window_height;
    setup.min_width = app_config::main_window_min_width;
    setup.min_height = app_config::main_window_min_height;
    setup.icon_png = std::move(icon_png);
    setup.automation = automation;
    return setup;
}

} // namespace

int run_window_mode(lib::WindowBackend& backend, const WindowModeOptions& options,
                    const std::function<void(lib::App&)>& assemble) {
    const lib::Launch& launch = options.launch;

    // One window-mode process per user: a later launch hands its arguments to the first
    // and ends, before any window exists. An automation session drives its own process
    // and is left out.
    bool serves_instance = false;
    std::string instance_problem;
    if (!options.automation) {
        auto claim = backend.claim_instance(launch);
        if (!claim) {
            std::fprintf(stderr, "%s\n", claim.error().c_str());
            return 1;
        }
        if (claim->role == lib::InstanceRole::HandedOver) return 0;
        serves_instance = claim->role == lib::InstanceRole::First;
        instance_problem = claim->problem;
    }

    if (auto data = paths::app_data()) log::init(*data / "logs");
    else log::init({});
    if (!instance_problem.empty()) log::program()->warn("single instance: {}", instance_problem);

    if (!backend.start()) fatal("error while building Tessavel Quorvan");

    lib::Runtime runtime;
    lib::DesktopShell shell(backend, std::string(app_config::product_name));
    // A termination signal is a request to exit like Quit in the menu: the exit hooks
    // still end the agents' process trees and the window state is still saved.
    backend.on_termination_request([&shell] { shell.request_exit(0); });
    lib::Commands commands(runtime);
    lib::App app(commands, shell, shell, runtime);
    lib::add_next_events_command(commands, shell.page_events());
    assemble(app);

    Context context = materialize_context();
    WindowState window_state(window_state_file());
    lib::WindowHandlers handlers;
    // Closing the main window only hides it; the tray brings it back.
    handlers.close_requested = [&] {
        window_state.save(backend);
        backend.hide_window();
    };
    handlers.configured = [&] { window_state.remember_normal_geometry(backend); };
    // A page that starts loading is a new listener: the old page's events and question go.
    handlers.load_started = [&shell] { shell.page_events().reset(); };
    handlers.load_finished = [logged = false]() mutable {
        if (!std::exchange(logged, true)) log::program()->info("window: page loaded");
    };
    handlers.navigation = [&backend](const std::string& uri, bool new_window, bool user_gesture) {
        return allow_navigation(backend, uri, new_window, user_gesture);
    };
    handlers.automation_closed = [&shell] { shell.request_exit(0); };
    if (auto created = backend.create_window(main_window_setup(std::move(context.icon_png), options.automation),
                                             commands, std::move(handlers));
        !created) {
        fatal(created.error().c_str());
    }
    backend.load(std::string(page_origin) + "/" + std::string(app_config::main_window_content));

    // Start-up work, in the order the features added it, once the window exists and
    // before the loop runs; the tray icon is among it.
    auto tick = std::make_unique<Tick>(shell);
    app.run_start_hooks(launch);
    if (serves_instance) {
        // A second launch's arguments go to the features first (its links, say); the
        // window comes forward either way.
        backend.serve_second_launches([&app, &shell, &backend](lib::Launch later) {
            backend.dispatch([&app, &shell, later = std::move(later)] {
                app.run_second_launch_hooks(later);
                shell.show_main_window();
            });
        });
    }

    window_state.restore(backend);
    clamp_oversized(backend, window_state.restored_maximized());
    if (!options.background) backend.show_window();
    else backend.hide_window();

    backend.run();
    // The page's open question is answered while its view still exists.
    shell.page_events().reset();
    window_state.save(backend);
    tick.reset();
    app.run_exit_hooks();
    if (shell.restart_requested()) {
        backend.release_instance();
        const std::string reason = backend.restart(options.argv);
        std::fprintf(stderr, "Tessavel Quorvan: cannot restart: %s\n", reason.c_str());
        std::_Exit(1);
    }
    return shell.exit_code();
}

} // namespace tq::app
