// Window mode's sequence against a backend that only records: no toolkit, no display.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "app/window_mode.h"
#include "core/json.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace tq::app {
namespace {

// Runs work on the thread that calls `run` (the test's own), and writes down what window
// mode asked of it in `calls`. The window has one 1920 × 1080 monitor at scale 1.
class FakeBackend final : public lib::WindowBackend {
public:
    // What claim_instance returns; a default InstanceClaim unless a test sets a handover or a
    // failure.
    Result<lib::InstanceClaim> claim = lib::InstanceClaim{};
    // Runs once the loop started, on the UI thread.
    std::function<void()> while_running;

    // Every backend call that window mode makes and that this fake records, in order; tests
    // compare it whole.
    std::vector<std::string> calls;
    // Set by create_window; has_window reports whether it was set.
    std::optional<lib::WindowSetup> setup;
    // The handlers window mode passed to create_window; tests call them directly to stand in for
    // window events.
    lib::WindowHandlers handlers;
    // Stored by serve_second_launches; a test calls it from another thread, the way an instance
    // server would.
    std::function<void(lib::Launch)> second_launches;
    // The fake window state. The move, resize and visibility calls write here, and frame returns a
    // copy.
    lib::WindowFrame window;
    // The thread that constructed the backend, which is the test's thread and therefore the one
    // that calls run.
    const std::thread::id ui_thread = std::this_thread::get_id();

    Result<lib::InstanceClaim> claim_instance(const lib::Launch&) override {
        record("claim");
        return claim;
    }
    void serve_second_launches(std::function<void(lib::Launch)> handler) override {
        second_launches = std::move(handler);
    }
    void release_instance() override { record("release"); }
    bool start() override {
        record("start");
        return true;
    }
    void on_termination_request(std::function<void()>) override {}
    std::string restart(char**) override { return "not here"; }

    // Work from the UI thread runs at once. Work from any other thread is queued and wakes run.
    void dispatch(std::function<void()> work) override {
        if (on_ui_thread()) {
            work();
            return;
        }
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
        m_wake.notify_all();
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread; }
    // while_running runs first, on the UI thread, before any queued work. The lock is released
    // while each item runs, so an item can record or dispatch. m_quit is checked only between
    // items, so when quit is called from a queued item, the loop ends right after that item.
    void run() override {
        record("run");
        if (while_running) while_running();
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            auto work = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }
    void quit() override { m_quit = true; }

    // Keeps what was asked and takes the requested size as the window's size; the position stays
    // 0,0 until something moves it.
    Result<void> create_window(const lib::WindowSetup& asked, const lib::Commands&,
                               lib::WindowHandlers given) override {
        record("create_window");
        setup = asked;
        handlers = std::move(given);
        window.width = asked.width;
        window.height = asked.height;
        return {};
    }
    bool has_window() const override { return setup.has_value(); }
    void load(const std::string& url) override { record("load " + url); }
    void evaluate(const std::string&) override {}
    lib::WindowFrame frame() override { return window; }
    void show_window() override {
        record("show");
        window.visible = true;
    }
    void hide_window() override {
        record("hide");
        window.visible = false;
    }
    // Presenting also clears minimized, unlike show_window.
    void present_window() override {
        record("present");
        window.visible = true;
        window.minimized = false;
    }
    void resize_window(int width, int height) override {
        window.width = width;
        window.height = height;
    }
    void move_window(int x, int y) override {
        window.x = x;
        window.y = y;
    }
    void set_maximized(bool maximized) override { window.maximized = maximized; }
    void set_fullscreen(bool fullscreen) override { window.fullscreen = fullscreen; }
    void set_decorated(bool decorated) override { window.decorated = decorated; }
    std::vector<lib::Rect> monitor_areas() override { return {monitor}; }
    std::optional<lib::MonitorArea> window_monitor() override { return lib::MonitorArea{monitor, 1}; }
    lib::WindowInfo describe_window() override { return {}; }
    Result<void> begin_move_drag() override { return {}; }

    std::optional<bool> prefers_dark() override { return false; }
    void set_prefers_dark(bool) override {}
    std::optional<bool> theme_is_dark() override { return false; }
    std::optional<lib::Point> pointer_position() override { return lib::Point{}; }
    std::optional<std::vector<lib::Monitor>> monitors() override { return std::vector<lib::Monitor>{}; }

    void create_tray(const std::string&, const std::vector<lib::MenuEntry>&, std::function<void(const std::string&)>,
                     std::function<void()>) override {}
    bool has_tray() const override { return false; }
    Result<void> set_tray_menu(const std::vector<lib::MenuEntry>&) override { return {}; }
    void set_tray_tooltip(const std::string&) override {}
    void set_badge_count(unsigned) override {}
    void save_dialog(lib::SaveDialog, std::move_only_function<void(std::optional<std::filesystem::path>)>) override {}
    void open_dialog(lib::OpenDialog, std::move_only_function<void(std::vector<std::filesystem::path>)>) override {}
    void message_dialog(lib::MessageBox, std::move_only_function<void(bool)>) override {}
    Result<void> notify(const std::string&, const std::string&) override { return {}; }
    bool notifications_available() override { return false; }
    Result<void> open_url(const std::string& url) override {
        record("open " + url);
        return {};
    }
    Result<void> reveal_path(const std::filesystem::path&) override { return {}; }

    // Takes the same mutex as the work queue.
    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        calls.push_back(std::move(call));
    }

    // The monitor that the geometry cases are worked out against.
    const lib::Rect monitor{0, 0, 1920, 1080};

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_quit = false;
};

// Asks for the exit from a thread of its own, as a feature's command would.
void exit_from_elsewhere(lib::App& app, int code) {
    // join waits until request_exit has returned on the other thread.
    std::thread([&app, code] { app.shell.request_exit(code); }).join();
}

// One argument and the working directory "/home/someone", which the start hook reports back.
const lib::Launch first_launch{{"tessavel-quorvan"}, "/home/someone"};

// home is declared first, so it is set up before the backend and outlives it.
class WindowModeSequence : public ::testing::Test {
protected:
    int run(const WindowModeOptions& options, const std::function<void(lib::App&)>& assemble) {
        return run_window_mode(backend, options, assemble);
    }

    test::TempHome home;
    FakeBackend backend;
};

TEST_F(WindowModeSequence, StartsTheWindowRunsTheLoopAndDoesTheExitWorkAfterIt) {
    // Each pass builds its own home and backend, so a window state saved by the first pass cannot
    // change the second.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        // No saved state: a window saved visible would be shown before the choice.
        test::TempHome own_home;
        FakeBackend fresh;
        std::vector<std::string> seen;
        lib::App* running = nullptr;
        // Runs inside run, so the exit code 7 it asks for must be what run_window_mode returns.
        fresh.while_running = [&] {
            seen.push_back("running");
            exit_from_elsewhere(*running, 7);
        };
        WindowModeOptions options{first_launch, background};
        const int code = run_window_mode(fresh, options, [&](lib::App& app) {
            running = &app;
            // next_events is already registered when assemble is called, before any feature adds
            // commands.
            EXPECT_TRUE(app.commands.contains("next_events"));
            // The start hook runs after the window exists and before run; the seen order pins it
            // between assembly and the loop.
            app.on_start([&](const lib::Launch& launch) {
                EXPECT_TRUE(fresh.has_window());
                seen.push_back("start " + launch.working_dir);
            });
            app.on_exit([&] { seen.push_back("exit"); });
        });
        EXPECT_EQ(code, 7);
        EXPECT_EQ(seen, (std::vector<std::string>{"start /home/someone", "running", "exit"}));
        // The whole sequence: claim first, then start, then create the window and load the page,
        // then show or hide it by the background flag, and only then run.
        EXPECT_EQ(fresh.calls, (std::vector<std::string>{"claim", "start", "create_window",
                                                         "load app://localhost/index.html",
                                                         background ? "hide" : "show", "run"}));
        ASSERT_TRUE(fresh.setup);
        EXPECT_EQ(fresh.setup->title, "Tessavel Quorvan");
        EXPECT_EQ(fresh.setup->name, "main");
        // The window asks for 1280 × 820, with a minimum size of 960 × 600.
        EXPECT_EQ(std::tuple(fresh.setup->width, fresh.setup->height, fresh.setup->min_width, fresh.setup->min_height),
                  std::tuple(1280, 820, 960, 600));
        EXPECT_FALSE(fresh.setup->icon_png.empty());
    }
}

TEST_F(WindowModeSequence, ALaunchThatIsNotTheFirstEndsBeforeAnyWindow) {
    struct Case {
        const char* name;
        Result<lib::InstanceClaim> claim;
        int code;
    };
    // A handover exits with 0 and a failed claim with 1; in both cases assemble is never called
    // and claim is the only backend call.
    const Case cases[] = {
        {"handed over", lib::InstanceClaim{lib::InstanceRole::HandedOver, {}}, 0},
        {"no answer from the first", fail("the running instance does not answer"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend fresh;
        fresh.claim = c.claim;
        bool assembled = false;
        EXPECT_EQ(run_window_mode(fresh, {first_launch}, [&](lib::App&) { assembled = true; }), c.code);
        EXPECT_FALSE(assembled);
        EXPECT_EQ(fresh.calls, std::vector<std::string>{"claim"});
    }
}

TEST_F(WindowModeSequence, ASecondLaunchReachesTheFeaturesOnTheUiThreadThenBringsTheWindowForward) {
    lib::App* running = nullptr;
    std::vector<std::string> hooks_saw;
    backend.while_running = [&] {
        ASSERT_TRUE(backend.second_launches);
        // The instance serves launches on a thread of its own.
        std::thread([&] { backend.second_launches({{"tessavel-quorvan", "quorvan://open"}, "/elsewhere"}); }).join();
        exit_from_elsewhere(*running, 0);
    };
    const int code = run({first_launch}, [&](lib::App& app) {
        running = &app;
        app.on_second_launch([&](const lib::Launch& later) {
            // The launch arrived on another thread, yet the hook must run on the UI thread.
            EXPECT_TRUE(backend.on_ui_thread());
            hooks_saw.push_back(later.arguments.back());
            backend.record("second launch hooks");
        });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(hooks_saw, std::vector<std::string>{"quorvan://open"});
    // The last three calls: the hooks run after the loop starts, and presenting the window comes
    // after them.
    const std::vector<std::string> tail(backend.calls.end() - 3, backend.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"run", "second launch hooks", "present"}));
}

TEST_F(WindowModeSequence, TheViewStaysOnThePageAndClickedLinksOpenOutside) {
    lib::App* running = nullptr;
    struct Case {
        const char* uri;
        bool new_window;
        bool clicked;
        bool allowed;
        bool opened;
    };
    const Case cases[] = {
        {"app://localhost/index.html", false, false, true, false},
        {"app://localhost", false, false, true, false},
        {"app://localhost/index.html", true, true, false, false},
        {"app://localhostile/", false, true, false, false},
        {"https://example.org/", false, true, false, true},
        {"mailto:someone@example.org", true, true, false, true},
        {"https://example.org/", false, false, false, false},
        {"file:///etc/passwd", false, true, false, false},
    };
    backend.while_running = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.uri);
            // Cleared so that each case sees only its own open call.
            backend.calls.clear();
            EXPECT_EQ(backend.handlers.navigation(c.uri, c.new_window, c.clicked), c.allowed);
            EXPECT_EQ(backend.calls, c.opened ? std::vector<std::string>{"open " + std::string(c.uri)}
                                              : std::vector<std::string>{});
        }
        exit_from_elsewhere(*running, 0);
    };
    EXPECT_EQ(run({first_launch}, [&](lib::App& app) { running = &app; }), 0);
}

// The "main" object from the saved window state, or a null Json when the file is missing or does
// not parse.
Json saved_state() {
    std::ifstream in(*paths::app_config() / ".window-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parse_json(text);
    return parsed ? (*parsed)["main"] : Json();
}

TEST_F(WindowModeSequence, TheSavedGeometryComesBackClampedToTheMonitorAndIsSavedAgain) {
    struct Case {
        const char* name;
        Json saved;
        lib::Rect restored;
        bool maximized;
    };
    // With this monitor, the oversized case comes back at 1280 × 820, centred at x = (1920 − 1280)
    // / 2 = 320 and y = (1080 − 820) / 2 = 130. The position 5000 lies past the monitor's
    // 1920-pixel width, so it falls back to 0,0 with the saved size. A maximized save comes back
    // unmaximized, at the same centred size.
    const Case cases[] = {
        // Larger than the monitor: the clamped size, centred.
        {"oversized",
         {{"width", 3000}, {"height", 2000}, {"x", 10}, {"y", 10}, {"maximized", false}},
         {320, 130, 1280, 820},
         false},
        {"fits", {{"width", 1000}, {"height", 700}, {"x", 100}, {"y", 50}}, {100, 50, 1000, 700}, false},
        // A position on no monitor is not taken.
        {"off every monitor", {{"width", 1000}, {"height", 700}, {"x", 5000}, {"y", 50}}, {0, 0, 1000, 700}, false},
        // A maximized window fills its monitor, which is more than the rule allows.
        {"maximized", {{"width", 1000}, {"height", 700}, {"x", 100}, {"y", 50}, {"maximized", true}},
         {320, 130, 1280, 820},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory has to exist before the state file can be written there.
        std::filesystem::create_directories(*paths::app_config());
        std::ofstream(*paths::app_config() / ".window-state.json") << dump_json(Json{{"main", c.saved}});
        FakeBackend fresh;
        lib::App* running = nullptr;
        fresh.while_running = [&] {
            // The geometry as window mode restored it before the loop started.
            const lib::Rect now{fresh.window.x, fresh.window.y, fresh.window.width, fresh.window.height};
            EXPECT_EQ(now, c.restored);
            EXPECT_EQ(fresh.window.maximized, c.maximized);
            // Closing the window saves it and only hides it.
            fresh.handlers.close_requested();
            EXPECT_FALSE(fresh.window.visible);
            // The state written at close records the window as visible, although the window is now
            // hidden.
            EXPECT_EQ(saved_state().value("visible", false), true);
            fresh.present_window();
            fresh.move_window(40, 60);
            // configured stands in for the window reporting its new position, 40,60, after it was
            // presented again and moved.
            fresh.handlers.configured();
            exit_from_elsewhere(*running, 0);
        };
        ASSERT_EQ(run_window_mode(fresh, {first_launch}, [&](lib::App& app) { running = &app; }), 0);
        // The state saved by exit has every key: the restored size, the moved position, visible,
        // decorated, and neither fullscreen nor maximized.
        const Json expected{{"width", c.restored.width}, {"height", c.restored.height}, {"x", 40}, {"y", 60},
                            {"maximized", false},        {"visible", true},             {"decorated", true},
                            {"fullscreen", false}};
        EXPECT_EQ(saved_state(), expected);
    }
}

} // namespace
} // namespace tq::app
