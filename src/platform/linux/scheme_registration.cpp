#include "platform/linux/scheme_registration.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "app_config/identity.h"
#include "core/desktop_entry.h"
#include "core/files.h"
#include "core/paths.h"

extern char** environ;

namespace tq::platform {
namespace {

std::optional<std::filesystem::path> data_home() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && *value == '/') return value;
    if (auto home = paths::home()) return *home / ".local" / "share";
    return std::nullopt;
}

// Runs a program found on PATH with its output discarded; answers its exit status.
Result<int> run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::vector<char*> raw;
    for (const auto& argument : argv) raw.push_back(const_cast<char*>(argument.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail("cannot run " + argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
