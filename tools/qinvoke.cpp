// qinvoke: runs commands of the command surface in-process, with a headless stand-in
// for the window. One JSON object per input line:
//   {"cmd": "secure_get", "args": {"key": "k"}}
//   {"cmd": "save_download", "raw": "<base64 bytes>", "headers": {"x-file-name": "a.txt"}}
// Add "nowait": true to go on to the next line before the answer arrives.
// Output, one JSON object per line: {"ok": result} or {"err": "text"} per answer (with
// the line's "id" when it had one), {"event": name, "payload": value} per event, and
// {"shell": action} for what was asked of the window.
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "core/base64.h"
#include "core/json.h"
#include "app/features.h"
#include "lib/app.h"

namespace {

// The answers own standard output: log records, which the program writes to standard
// output, are sent to standard error instead, so that every output line is JSON.
class Output {
public:
    Output() {
        // Duplicates standard output onto a new descriptor numbered 3 or higher that is closed
        // across exec, then points descriptor 1 at standard error. From then on, only writes
        // through m_file reach the real standard output. If the duplicate or fdopen fails, answers
        // share stdout with the log records.
        int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (answers >= 0) m_file = ::fdopen(answers, "w");
        if (m_file != nullptr) ::dup2(STDERR_FILENO, STDOUT_FILENO);
        else m_file = stdout;
    }
    // Holds the mutex while it writes and flushes, so lines written at once from reply callbacks
    // or events on other threads never interleave. A reader gets each line as soon as it is
    // written.
    void line(const tq::Json& value) {
        std::lock_guard lock(m_mutex);
        std::string text = tq::dump_json(value);
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }

private:
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
};

// Counts the invoked commands whose reply has not yet arrived. main raises the count before each
// invoke, the reply callback lowers it, and main blocks on it.
class Pending {
public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    void done() {
        {
            std::lock_guard lock(m_mutex);
            --m_count;
        }
        m_changed.notify_all();
    }
    // Blocks until the count is under limit. With limit 1, it returns only when every reply
    // counted so far has been delivered.
    void wait_below(int limit) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count < limit; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

class PrintingEvents final : public tq::lib::Events {
public:
    explicit PrintingEvents(Output& out) : m_out(out) {}
    void emit(std::string_view event, const tq::Json& payload) override {
        m_out.line(tq::Json{{"event", std::string(event)}, {"payload", payload}});
    }

private:
    Output& m_out;
};

// Reports each request aimed at the window as a {"shell": ...} line. Queries that need a window or
// a display fail with a text error, and badge counts and show_tray are ignored.
class HeadlessShell final : public tq::lib::Shell {
public:
    explicit HeadlessShell(Output& out) : m_out(out) {}
    void show_main_window() override { m_out.line(tq::Json{{"shell", "show_main_window"}}); }
    void hide_main_window() override { m_out.line(tq::Json{{"shell", "hide_main_window"}}); }
    void request_exit(int code) override { m_out.line(tq::Json{{"shell", "exit"}, {"code", code}}); }
    // A separator is printed as "-", and any other entry as an object with its id and label.
    tq::Result<void> set_tray_menu(std::vector<tq::lib::MenuEntry> menu) override {
        tq::Json entries = tq::Json::array();
        for (const auto& entry : menu) {
            entries.push_back(entry.kind == tq::lib::MenuEntry::Kind::Separator
                                  ? tq::Json("-")
                                  : tq::Json{{"id", entry.id}, {"label", entry.label}});
        }
        m_out.line(tq::Json{{"shell", "tray_menu"}, {"menu", entries}});
        return {};
    }
    void set_tray_tooltip(std::string tooltip) override {
        m_out.line(tq::Json{{"shell", "tray_tooltip"}, {"tooltip", tooltip}});
    }
    void set_badge_count(unsigned) override {}
    void request_restart() override { m_out.line(tq::Json{{"shell", "restart"}}); }
    tq::Result<tq::lib::WindowInfo> main_window_info() override { return tq::fail("there is no main window"); }
    tq::Result<void> set_main_window_size(double, double) override { return tq::fail("there is no main window"); }
    tq::Result<void> toggle_main_window_maximize() override { return tq::fail("there is no main window"); }
    tq::Result<void> start_main_window_dragging() override { return tq::fail("there is no main window"); }
    tq::Result<void> set_theme(std::optional<tq::lib::Theme>) override { return tq::fail("there is no main window"); }
    tq::Result<tq::lib::Theme> theme() override { return tq::fail("there is no main window"); }
    tq::Result<tq::lib::Point> cursor_position() override { return tq::fail("there is no display"); }
    tq::Result<std::optional<tq::lib::Monitor>> monitor_from_point(double, double) override {
        return tq::fail("there is no display");
    }
    void show_tray(std::string, std::vector<tq::lib::MenuEntry>, std::function<void(const std::string&)>) override {}
    bool notifications_available() override { return false; }
    tq::Result<void> open_url(const std::string& url) override {
        m_out.line(tq::Json{{"shell", "open_url"}, {"url", url}});
        return {};
    }
    tq::Result<void> reveal_path(const std::filesystem::path& path) override {
        m_out.line(tq::Json{{"shell", "reveal"}, {"path", path.string()}});
        return {};
    }
    // There is nobody to ask: dialogs answer as if cancelled.
    void choose_save_path(tq::lib::SaveDialog dialog,
                          std::move_only_function<void(std::optional<std::filesystem::path>)> done) override {
        // done runs before this method returns, so the caller's continuation executes inside this
        // call with no path chosen.
        m_out.line(tq::Json{{"shell", "save_dialog"}, {"name", dialog.suggested_name}});
        done(std::nullopt);
    }
    void choose_open_paths(tq::lib::OpenDialog,
                           std::move_only_function<void(std::vector<std::filesystem::path>)> done) override {
        m_out.line(tq::Json{{"shell", "open_dialog"}});
        done({});
    }
    void show_message(tq::lib::MessageBox box, std::move_only_function<void(bool)> done) override {
        m_out.line(tq::Json{{"shell", "message"}, {"title", box.title}, {"message", box.message}});
        done(false);
    }
    tq::Result<void> notify(const std::string& title, const std::string& body) override {
        m_out.line(tq::Json{{"shell", "notify"}, {"title", title}, {"body", body}});
        return {};
    }

private:
    Output& m_out;
};

} // namespace

// out is built first, so log records are already sent to standard error before the runtime and the
// features are set up.
int main() {
    Output out;
    Pending pending;
    PrintingEvents events(out);
    HeadlessShell shell(out);
    tq::lib::Runtime runtime;
    tq::lib::Commands commands(runtime);
    tq::lib::App app(commands, events, shell, runtime);
    tq::app::register_features(app);

    std::string text;
    while (std::getline(std::cin, text)) {
        // Blank lines get no output line at all.
        if (text.empty()) continue;
        auto request = tq::parse_json(text);
        // A malformed line gets an error line without an id, and reading goes on with the next
        // line.
        if (!request || !request->is_object() || !(*request)["cmd"].is_string()) {
            out.line(tq::Json{{"err", "qinvoke: each line must be an object with a \"cmd\" string"}});
            continue;
        }
        tq::lib::Call call;
        call.command = (*request)["cmd"].get<std::string>();
        if (request->contains("args")) call.args = (*request)["args"];
        if (request->contains("raw")) {
            auto bytes = tq::base64::decode((*request)["raw"].get<std::string>());
            if (!bytes) {
                out.line(tq::Json{{"err", "qinvoke: \"raw\" is not base64"}});
                continue;
            }
            call.raw = true;
            call.body = std::move(*bytes);
        }
        // Headers whose values are not strings are dropped without any error.
        if (request->contains("headers") && (*request)["headers"].is_object()) {
            for (const auto& [name, value] : (*request)["headers"].items()) {
                if (value.is_string()) call.headers[name] = value.get<std::string>();
            }
        }
        // The id may be any JSON value. A missing id stays null, and a null id is left out of the
        // answer.
        tq::Json id = request->contains("id") ? (*request)["id"] : tq::Json();
        // Only a "nowait" value equal to true skips the wait; a missing or false value keeps the
        // default of waiting.
        bool wait = !(request->contains("nowait") && (*request)["nowait"] == true);
        // Counted before invoke, so the done() in the reply always pairs with an earlier add(),
        // even when the reply arrives before invoke returns.
        pending.add();
        // out and pending are captured by reference and live until _Exit. id is captured by copy
        // because the loop reuses request.
        commands.invoke(std::move(call), tq::lib::Reply([&out, &pending, id](tq::Result<tq::Json> outcome) {
            tq::Json line = outcome ? tq::Json{{"ok", *outcome}} : tq::Json{{"err", outcome.error()}};
            if (!id.is_null()) line["id"] = id;
            out.line(line);
            pending.done();
        }));
        // This waits for every outstanding reply, not just this one. For example, after two nowait
        // lines and then a plain line, the count is 3 and reading stops until all three answers
        // are printed.
        if (wait) pending.wait_below(1);
    }
    // At end of input, even nowait commands are answered before the exit hooks run.
    pending.wait_below(1);
    app.run_exit_hooks();
    // Descriptor 1 now refers to standard error, so this flushes log records still buffered in
    // stdout. _Exit would discard that buffer.
    std::fflush(stdout);
    // Detached blocking workers may still sleep in the background; end without
    // waiting for them.
    std::_Exit(0);
}
