/*
 * Registers the desktop integration commands: opening links and revealing files, message and open
 * dialogs, autostart control, restart, and information about the OS and the app, then adds the
 * window commands. Blocking commands do file or external work, async ones answer later from a
 * dialog callback through the moved reply, and immediate ones answer on the spot. The dialog
 * arguments are decoded by helpers that fail before any dialog opens.
 */
#include "shell/desktop_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

#include "app_config/identity.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "shell/autostart.h"
#include "shell/window_commands.h"

namespace tq::shell {
namespace {

// The hardware name from uname, e.g. "x86_64"; empty when uname fails.
std::string machine() {
    utsname names{};
    if (uname(&names) != 0) return "";
    return names.machine;
}

Json os_info() {
    utsname names{};
    // names starts zeroed, so if uname fails the version comes out empty.
    uname(&names);
    char host[256] = {};
    // The buffer starts zeroed and one byte is held back, so the host name stays terminated even
    // when it is cut short.
    gethostname(host, sizeof host - 1);
    // Precedence is LC_ALL, then LC_MESSAGES, then LANG, skipping unset or empty variables.
    const char* locale = std::getenv("LC_ALL");
    if (locale == nullptr || *locale == '\0') locale = std::getenv("LC_MESSAGES");
    if (locale == nullptr || *locale == '\0') locale = std::getenv("LANG");
    std::string tag = locale != nullptr ? locale : "";
    // The encoding suffix is cut and underscores become hyphens, e.g. "en_US.UTF-8" gives "en-US";
    // an empty tag, "C" or "POSIX" is reported as null.
    tag = tag.substr(0, tag.find('.'));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return Json{{"family", "unix"},
                {"type", "linux"},
                {"platform", "linux"},
                {"arch", machine()},
                {"version", std::string(names.release)},
                {"hostname", std::string(host)},
                {"locale", tag.empty() || tag == "C" || tag == "POSIX" ? Json(nullptr) : Json(tag)},
                {"exe_extension", ""}};
}

Autostart autostart() {
    auto program = paths::current_executable();
    // When the executable's path cannot be found, the bare program name is used instead.
    return Autostart(program ? *program : std::filesystem::path("tessavel-quorvan"), {"--background"});
}

Result<lib::OpenDialog> decode_open_dialog(const lib::Call& call) {
    lib::Args args(call);
    lib::OpenDialog dialog;
    auto title = TRY(args.optional_string("title"));
    dialog.title = title.value_or("");
    for (const char* key : {"multiple", "directory"}) {
        // An absent or null flag keeps the dialog's initial value; only present values are
        // type-checked.
        if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null()) continue;
        auto flag = TRY(args.boolean(key));
        (std::string_view(key) == "multiple" ? dialog.multiple : dialog.directory) = flag;
    }
    // Filters follow the same rule: absent or null means no filters.
    if (call.args.is_object() && call.args.contains("filters") && !call.args["filters"].is_null()) {
        auto filters = TRY(args.array("filters"));
        for (const auto& filter : filters) {
            // Each filter needs a string name and an array of extensions; any other shape fails
            // the whole call.
            if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
                !filter.contains("extensions") || !filter["extensions"].is_array()) {
                return fail(args.invalid("filters", "expected objects with `name` and `extensions`"));
            }
            lib::FileFilter entry{filter["name"].get<std::string>(), {}};
            for (const auto& extension : filter["extensions"]) {
                if (!extension.is_string()) return fail(args.invalid("filters", "extensions must be strings"));
                entry.extensions.push_back(extension.get<std::string>());
            }
            dialog.filters.push_back(std::move(entry));
        }
    }
    return dialog;
}

Result<lib::MessageBox> decode_message_box(const lib::Call& call) {
    lib::Args args(call);
    lib::MessageBox box;
    auto message = TRY(args.string("message"));
    box.message = std::move(message);
    auto title = TRY(args.optional_string("title"));
    box.title = title.value_or("");
    auto kind = TRY(args.optional_string("kind"));
    const std::string kind_name = kind.value_or("info");
    // A missing kind means info, which leaves box.kind as it was; any other unknown name fails.
    if (kind_name == "warning") box.kind = lib::MessageKind::Warning;
    else if (kind_name == "error") box.kind = lib::MessageKind::Error;
    else if (kind_name != "info") return fail(args.invalid("kind", "expected info, warning or error"));
    auto buttons = TRY(args.optional_string("buttons"));
    const std::string buttons_name = buttons.value_or("ok");
    // Buttons follow the same pattern: ok leaves box.buttons as it was and unknown names fail.
    if (buttons_name == "ok_cancel") box.buttons = lib::MessageButtons::OkCancel;
    else if (buttons_name == "yes_no") box.buttons = lib::MessageButtons::YesNo;
    else if (buttons_name != "ok") return fail(args.invalid("buttons", "expected ok, ok_cancel or yes_no"));
    return box;
}

} // namespace

void register_desktop_commands(lib::App& app) {
    // Opener: web and mail links in the browser, and a file shown in its folder.
    app.commands.add_blocking("opener_open_url", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        auto url = TRY(lib::Args(call).string("url"));
        const std::string lower = text::ascii_lower(std::string_view(url).substr(0, 8));
        if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("mailto:")) {
            return fail("only web and mail links can be opened: " + url);
        }
        TRY(shell.open_url(url));
        return Json(nullptr);
    });
    app.commands.add_blocking("opener_reveal", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        auto path = TRY(lib::Args(call).string("path"));
        std::error_code error;
        // Relative paths are refused as well as missing ones, and an error from exists counts as
        // missing.
        if (!std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, error)) {
            return fail("there is no file at " + path);
        }
        TRY(shell.reveal_path(path));
        return Json(nullptr);
    });

    // Dialogs: message boxes and the open dialog (saving goes through save_download).
    app.commands.add_async("dialog_message", [&shell = app.shell](lib::Call call, lib::Reply reply) {
        auto box = decode_message_box(call);
        // A decoding error is replied at once and no dialog is shown.
        if (!box) return reply(fail(box.error()));
        shell.show_message(std::move(*box), [reply = std::move(reply)](bool confirmed) mutable { reply(Json(confirmed)); });
    });
    app.commands.add_async("dialog_open", [&shell = app.shell](lib::Call call, lib::Reply reply) {
        auto dialog = decode_open_dialog(call);
        if (!dialog) return reply(fail(dialog.error()));
        // multiple is copied out before the dialog is moved into the shell, because the callback
        // needs it afterwards.
        const bool multiple = dialog->multiple;
        shell.choose_open_paths(std::move(*dialog), [multiple, reply = std::move(reply)](
                                                        std::vector<std::filesystem::path> chosen) mutable {
            // A cancelled dialog gives null, a single-choice dialog one string, and a
            // multiple-choice dialog an array of strings.
            if (chosen.empty()) return reply(Json(nullptr));
            if (!multiple) return reply(Json(chosen.front().string()));
            Json paths = Json::array();
            for (const auto& path : chosen) paths.push_back(path.string());
            reply(std::move(paths));
        });
    });

    // Autostart at sign-in, hidden.
    app.commands.add_blocking("autostart_enable", [](const lib::Call&) -> Result<Json> {
        // Each autostart command builds a fresh Autostart, so the executable's path is looked up
        // on every call.
        TRY(autostart().enable());
        return Json(nullptr);
    });
    app.commands.add_blocking("autostart_disable", [](const lib::Call&) -> Result<Json> {
        TRY(autostart().disable());
        return Json(nullptr);
    });
    app.commands.add_blocking("autostart_is_enabled", [](const lib::Call&) -> Result<Json> {
        auto enabled = TRY(autostart().is_enabled());
        return Json(enabled);
    });

    app.commands.add_immediate("process_restart", [&shell = app.shell](const lib::Call&) -> Result<Json> {
        shell.request_restart();
        return Json(nullptr);
    });
    app.commands.add_immediate("os_info", [](const lib::Call&) -> Result<Json> { return os_info(); });
    // What the About page shows: the program, its version, and the folder of its logs.
    app.commands.add_immediate("app_info", [](const lib::Call&) -> Result<Json> {
        // log_folder is null when there is no app data folder.
        const auto data = paths::app_data();
        return Json{{"name", std::string(app_config::product_name)},
                    {"version", std::string(app_config::version)},
                    {"log_folder", data ? Json((*data / "logs").string()) : Json(nullptr)}};
    });
    register_window_commands(app);
}

} // namespace tq::shell
