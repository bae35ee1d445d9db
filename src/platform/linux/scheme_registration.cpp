#include "platform/linux/scheme_registration.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app_config/identity.h"
#include "core/desktop_entry.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process/child.h"

namespace tq::platform {
namespace {

std::optional<std::filesystem::path> data_home() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && *value == '/') return value;
    if (auto home = paths::home()) return *home / ".local" / "share";
    return std::nullopt;
}

// Runs a program found on PATH with its output discarded; answers its exit status.
Result<int> run_quietly(const std::vector<std::string>& argv) {
    process::ChildCommand command;
    command.program = argv[0];
    command.args.assign(argv.begin() + 1, argv.end());
    command.group = process::Group::Inherited;
    command.output = process::Stream::Null;
    command.error = process::Stream::Null;
    auto child = process::Child::spawn(command);
    if (!child) return fail("cannot run " + argv[0] + ": " + child.error());
    auto status = child->wait();
    if (!status) return fail("cannot wait for " + argv[0] + ": " + status.error());
    return *status;
}

} // namespace

Result<void> register_scheme(std::string_view scheme, const std::filesystem::path& program) {
    auto base = data_home();
    if (!base) return fail("there is no data folder (HOME is not set)");
    const auto folder = *base / "applications";
    const std::string name = std::string(app_config::identifier) + ".desktop";
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Version=1.0\n"
                              "Name=" + std::string(app_config::product_name) + "\n"
                              "Exec=" + desktop_entry::exec_line(program.string(), {}, "%u") + "\n"
                              "Terminal=false\n"
                              "NoDisplay=true\n"
                              "MimeType=" + mime + ";\n";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("cannot create " + folder.string() + ": " + error.message());
    auto written = files::replace_file(folder / name, entry, 0644);
    if (!written) return fail("cannot write " + (folder / name).string() + ": " + written.error());
    auto status = run_quietly({"xdg-mime", "default", name, mime});
    if (!status) return fail(status.error());
    if (*status != 0) return fail("xdg-mime could not make " + name + " the handler of " + mime);
    return {};
}

} // namespace tq::platform
