#include "updater/commands.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app_config/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/try.h"
#include "lib/program_files.h"
#include "tq/deployment.h"
#include "updater/updater.h"

namespace tq::updater {
namespace {

// Progress events come at most once per this many bytes or per hundredth of the total.
constexpr std::uint64_t progress_step_bytes = 256 * 1024;

UpdaterSettings configured() {
    UpdaterSettings settings{std::string(deployment::updater_endpoint), std::string(deployment::updater_public_key),
                             std::string(app_config::version), platform_target(), {}, {}};
    auto program = paths::current_executable();
    if (!program) return settings;
    settings.program = *program;
    // The library the executable loads: the first place that holds one.
    const auto places = lib::window_library_places(program->parent_path().string());
    settings.library = places[0];
    for (const auto& place : places) {
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) {
            settings.library = place;
            break;
        }
    }
    return settings;
}

Json describe(const Release& release, const UpdaterSettings& settings) {
    return Json{{"version", release.version},
                {"current_version", settings.current_version},
                {"notes", release.notes},
                {"date", release.date}};
}

// A release whose archive was downloaded and verified, and the files read out of it.
struct StagedUpdate {
    Release release;
    ReleaseFiles files;
};

// What the updater knows between commands, for the life of the process: the release
// the last check found and, once downloaded and verified, its files in memory.
class UpdateState {
public:
    // A check replaces what an earlier one found; files of another release are dropped.
    void found(const std::optional<Release>& release) {
        std::lock_guard lock(m_mutex);
        if (m_staged && (!release || m_staged->release != *release)) m_staged.reset();
        m_release = release;
    }
    [[nodiscard]] std::optional<Release> release() const {
        std::lock_guard lock(m_mutex);
        return m_release;
    }
    void stage(std::shared_ptr<const StagedUpdate> update) {
        std::lock_guard lock(m_mutex);
        m_staged = std::move(update);
    }
    [[nodiscard]] std::shared_ptr<const StagedUpdate> staged() const {
        std::lock_guard lock(m_mutex);
        return m_staged;
    }
    // Forgets `update` once installed, unless a later download replaced it meanwhile.
    void installed(const std::shared_ptr<const StagedUpdate>& update) {
        std::lock_guard lock(m_mutex);
        if (m_staged == update) m_staged.reset();
    }

private:
    mutable std::mutex m_mutex;
    std::optional<Release> m_release;
    std::shared_ptr<const StagedUpdate> m_staged;
};

// The updater's commands over one state.
class Updater {
public:
    Updater(lib::Events& events, std::function<UpdaterSettings()> settings)
        : m_events(events), m_settings(std::move(settings)), m_log(log::module("updater")) {}

    Json status() {
        const auto settings = m_settings();
        return Json{{"current_version", settings.current_version}, {"system_managed", system_managed(settings)}};
    }

    Result<Json> check() {
        const auto settings = m_settings();
        auto release = TRY(check_for_update(settings));
        m_state.found(release);
        if (!release) return Json(nullptr);
        return describe(*release, settings);
    }

    Result<Json> download() {
        const auto settings = m_settings();
        // Nothing is fetched for an installation this updater would refuse to change.
        if (system_managed(settings)) return fail(system_managed_text);
        auto release = m_state.release();
        if (!release) {
            auto found = TRY(check_for_update(settings));
            m_state.found(found);
            if (!found) return Json(nullptr);
            release = std::move(found);
        }
        std::uint64_t reported = 0;
        auto files = download_release(settings, *release, [&](std::uint64_t downloaded, std::uint64_t total) {
            const std::uint64_t step = std::max(progress_step_bytes, total / 100);
            if (downloaded == reported || (downloaded != total && downloaded - reported < step)) return;
            reported = downloaded;
            m_events.emit(progress_event,
                          Json{{"downloaded", downloaded}, {"total", total == 0 ? Json(nullptr) : Json(total)}});
        });
        if (!files) {
            // Nothing stays staged, and the next download asks the server again: it
            // may have replaced the release or its signature meanwhile.
            m_state.found(std::nullopt);
            m_log->warn("update {} refused: {}", release->version, files.error());
            return fail(files.error());
        }
        m_state.stage(std::make_shared<const StagedUpdate>(StagedUpdate{*release, std::move(*files)}));
        return describe(*release, settings);
    }

    Result<Json> install() {
        // One installation at a time: two would interleave their renames.
        std::lock_guard lock(m_install_mutex);
        auto update = m_state.staged();
        if (!update) return fail("no update has been downloaded");
        const auto settings = m_settings();
        TRY(install_release(settings, update->files));
        m_state.installed(update);
        m_log->info("update {} installed", update->release.version);
        return describe(update->release, settings);
    }

    Result<Json> download_and_install() {
        auto downloaded = download();
        if (!downloaded || downloaded->is_null()) return downloaded;
        return install();
    }

private:
    lib::Events& m_events;
    std::function<UpdaterSettings()> m_settings;
    std::shared_ptr<spdlog::logger> m_log;
    UpdateState m_state;
    std::mutex m_install_mutex;
};

} // namespace

void register_commands(lib::App& app, std::function<UpdaterSettings()> settings) {
    auto updater = std::make_shared<Updater>(app.events, std::move(settings));
    app.commands.add_blocking("updater_status", [updater](const lib::Call&) -> Result<Json> { return updater->status(); });
    app.commands.add_blocking("updater_check", [updater](const lib::Call&) { return updater->check(); });
    app.commands.add_blocking("updater_download", [updater](const lib::Call&) { return updater->download(); });
    app.commands.add_blocking("updater_install", [updater](const lib::Call&) { return updater->install(); });
    app.commands.add_blocking("updater_download_and_install",
                              [updater](const lib::Call&) { return updater->download_and_install(); });
}

void register_commands(lib::App& app) { register_commands(app, configured); }

} // namespace tq::updater
