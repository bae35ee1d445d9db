#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/events.h"
#include "core/process/run.h"

namespace tq::runner {

// The Lima instance that holds the agents.
inline constexpr std::string_view agents_instance = "tessavel-agents";
inline constexpr std::string_view lima_progress_event = "lima://progress";
inline constexpr std::chrono::milliseconds lima_poll_every{30};
inline constexpr std::chrono::milliseconds script_poll_every{50};
// Output lines a streaming run keeps for its error.
inline constexpr std::size_t streaming_tail_lines = 8;

// The instance named like the agents VM in `limactl list --json` output (one JSON object
// per line; lines that are not JSON are skipped).
[[nodiscard]] std::optional<Json> find_agents_instance(std::string_view list_output);

// The folders the Lima runs depend on.
struct LimaFolders {
    // The person's profile folder: $HOME, else the passwd entry, as for every other
    // folder of the program.
    std::optional<std::filesystem::path> profile;
    // The application's folder in the roaming app data; an app-managed Lima lives there.
    std::optional<std::filesystem::path> app_data;

    [[nodiscard]] static LimaFolders of_this_user();

    // <profile>/.tessavel/lima, not created.
    [[nodiscard]] std::optional<std::filesystem::path> lima_folder() const;
    // <app data>/lima-dist/bin/limactl.
    [[nodiscard]] std::optional<std::filesystem::path> app_managed_limactl() const;
};

struct Limactl {
    std::filesystem::path path;
    bool app_managed = false;
};

// Runs `limactl` with the application's own Lima folder, and scripts inside the agents
// VM through `limactl shell`. Every call is blocking; commands call these from blocking
// workers. Nothing is kept between calls, so a Lima installed meanwhile is found.
class LimaRunner {
public:
    LimaRunner(LimaFolders folders, lib::Events& events) : m_folders(std::move(folders)), m_events(events) {}

    [[nodiscard]] const LimaFolders& folders() const { return m_folders; }

    // `limactl` from the tool search path, else the app-managed one when present.
    [[nodiscard]] std::optional<Limactl> locate_limactl() const;
    // The Lima folder, created with its parents.
    [[nodiscard]] Result<std::filesystem::path> prepare_lima_folder() const;
    // `limactl` with LIMA_HOME, the joined tool search path as PATH, standard input on
    // the null device and the given arguments.
    [[nodiscard]] Result<process::ChildCommand> lima_command(std::vector<std::string> args) const;

    // Standard output of a quick `limactl` query, or the tidied last line of its error.
    [[nodiscard]] Result<std::string> run_timed(std::vector<std::string> args, std::chrono::milliseconds limit) const;
    // A long `limactl` operation; each tidied output line goes to the web UI as progress
    // of `op`. Fails with the last lines of output.
    [[nodiscard]] Result<void> run_streaming(std::string_view op, std::vector<std::string> args) const;
    // A bash script inside the agents VM, with optional bytes on its standard input.
    [[nodiscard]] Result<std::string> run_script(std::string_view script, const std::optional<std::string>& input,
                                                 std::chrono::milliseconds limit) const;
    [[nodiscard]] Result<void> run_script_streaming(std::string_view op, std::string_view script) const;

    // The `limactl` arguments that run a script in the agents VM.
    [[nodiscard]] static std::vector<std::string> script_args(std::string_view script);

private:
    LimaFolders m_folders;
    lib::Events& m_events;
};

} // namespace tq::runner
