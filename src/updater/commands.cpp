#include "updater/commands.h"

#include "app_config/identity.h"
#include "core/paths.h"
#include "tq/deployment.h"
#include "updater/updater.h"

namespace tq::updater {
namespace {

UpdaterSettings configured() {
    auto program = paths::current_executable();
    return UpdaterSettings{std::string(deployment::updater_endpoint), std::string(deployment::updater_public_key),
                           std::string(app_config::version), platform_target(),
                           program ? *program : std::filesystem::path()};
}

Json describe(const Release& release, const UpdaterSettings& settings) {
    return Json{{"version", release.version},
                {"current_version", settings.current_version},
                {"notes", release.notes},
                {"date", release.date}};
}

} // namespace

void register_commands(lib::App& app, std::function<UpdaterSettings()> settings) {
    app.commands.add_blocking("updater_check", [settings](const lib::Call&) -> Result<Json> {
        const auto current = settings();
        auto release = check_for_update(current);
        if (!release) return fail(release.error());
        if (!*release) return Json(nullptr);
        return describe(**release, current);
    });
    app.commands.add_blocking("updater_download_and_install", [settings](const lib::Call&) -> Result<Json> {
        const auto current = settings();
        if (current.program.empty()) return fail("the program's own path is unknown");
        auto release = check_for_update(current);
        if (!release) return fail(release.error());
        if (!*release) return Json(nullptr);
        auto installed = install_update(current, **release);
        if (!installed) return fail(installed.error());
        return describe(**release, current);
    });
}

void register_commands(lib::App& app) { register_commands(app, configured); }

} // namespace tq::updater
