/*
 * Manages the XDG autostart entry that launches the program at sign-in: enable writes a desktop
 * entry file, disable deletes it, and is_enabled reads it back. All three find the file through
 * entry_path, which fails when there is no configuration folder, so each operation returns that
 * error before touching the disk.
 */
#include "shell/autostart.h"

#include <fstream>

#include "app_config/identity.h"
#include "core/desktop_entry.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace tq::shell {

Result<std::filesystem::path> Autostart::entry_path() {
    auto config = paths::config_home();
    if (!config) return fail("there is no configuration folder (HOME is not set)");
    return *config / "autostart" / (std::string(app_config::identifier) + ".desktop");
}

Result<void> Autostart::enable() const {
    auto path = TRY(entry_path());
    // The Exec line is built by desktop_entry::exec_line from the program path and the launch
    // arguments kept by the constructor.
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Version=1.0\n"
                              "Name=" + std::string(app_config::product_name) + "\n"
                              "Comment=Start " + std::string(app_config::product_name) + " at sign-in\n"
                              "Exec=" + desktop_entry::exec_line(m_program.string(), m_arguments) + "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    std::error_code error;
    // The autostart folder may not exist yet on a fresh profile, so it is created with its parents
    // first.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail("cannot create " + path.parent_path().string() + ": " + error.message());
    // Mode 0644 leaves the entry writable by its owner and readable by everyone else.
    auto written = files::replace_file(path, entry, 0644);
    if (!written) return fail("cannot write " + path.string() + ": " + written.error());
    return {};
}

Result<void> Autostart::disable() const {
    auto path = TRY(entry_path());
    std::error_code error;
    // std::filesystem::remove sets no error for a file that is not there, so disabling twice
    // succeeds.
    std::filesystem::remove(path, error);
    if (error) return fail("cannot remove " + path.string() + ": " + error.message());
    return {};
}

Result<bool> Autostart::is_enabled() const {
    auto path = TRY(entry_path());
    std::ifstream in(path);
    // A missing or unreadable entry means autostart is off.
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Lines are compared exactly, so a line with spaces around '=' is not recognized and the
        // entry still counts as on.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

} // namespace tq::shell
