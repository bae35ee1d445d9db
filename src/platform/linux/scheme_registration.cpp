#include "platform/linux/scheme_registration.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app_config/identity.h"
#include "core/desktop_entry.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process/child.h"
#include "core/try.h"

namespace tq::platform {
namespace {

std::optional<std::filesystem::path> data_home() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && *value == '/') return value;
    if (auto home = paths::home()) return *home / ".local" / "share";
    return std::nullopt;
}

// The folders desktop entries are looked up in, the person's first (XDG base directories).
std::vector<std::filesystem::path> data_folders() {
    std::vector<std::filesystem::path> folders;
    if (auto home = data_home()) folders.push_back(*home);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start && list[start] == '/') folders.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// The program an entry's Exec line starts: its first word, unquoted, looked up on PATH
// when it names no folder.
std::optional<std::filesystem::path> exec_program(const std::filesystem::path& entry) {
    std::ifstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Exec=")) continue;
        std::string_view value = std::string_view(line).substr(5);
        std::string word;
        if (value.starts_with('"')) {
            for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                word += value[i];
            }
        } else {
            word = std::string(value.substr(0, value.find(' ')));
        }
        if (word.empty()) return std::nullopt;
        if (word.find('/') != std::string::npos) return std::filesystem::path(word);
        const char* path = std::getenv("PATH");
        std::string_view folders = path != nullptr ? path : "";
        while (!folders.empty()) {
            const auto colon = folders.find(':');
            const auto folder = folders.substr(0, colon);
            if (!folder.empty() && ::access((std::string(folder) + "/" + word).c_str(), X_OK) == 0) {
                return std::filesystem::path(folder) / word;
            }
            folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        }
        return std::nullopt;
    }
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

Result<void> make_default(const std::string& name, const std::string& mime) {
    auto status = TRY(run_quietly({"xdg-mime", "default", name, mime}));
    if (status != 0) return fail("xdg-mime could not make " + name + " the handler of " + mime);
    return {};
}

} // namespace

Result<void> register_scheme(std::string_view scheme, const std::filesystem::path& program) {
    auto base = data_home();
    if (!base) return fail("there is no data folder (HOME is not set)");
    const auto folder = *base / "applications";
    const std::string name = std::string(app_config::identifier) + ".desktop";
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    // An installed program comes with its own entry under this name (in the person's
    // folder for a per-user install, in the system's for a package): the one the desktop
    // would use decides. When it starts this program, it only needs to be the default;
    // writing ours over or in front of it would hide the program from the menu.
    for (const auto& data : data_folders()) {
        const auto installed = data / "applications" / name;
        std::error_code error;
        if (!std::filesystem::exists(installed, error)) continue;
        auto started = exec_program(installed);
        if (started && std::filesystem::equivalent(*started, program, error)) return make_default(name, mime);
        break;
    }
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
    return make_default(name, mime);
}

} // namespace tq::platform
