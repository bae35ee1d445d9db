#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "http/http_client.h"
#include "updater/release_archive.h"

namespace tq::updater {

// Where updates come from and what they replace.
struct UpdaterSettings {
    std::string endpoint;       // the release manifest, latest.json
    std::string public_key;     // minisign public key file, base64
    std::string current_version;
    std::string target;         // the manifest's platform key, such as "linux-x86_64"
    std::filesystem::path program; // the executable an update replaces
    std::filesystem::path library; // window mode's library an update replaces
};

// A newer release named by the manifest.
struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;       // the release archive
    std::string signature; // the archive's minisign signature file, base64

    bool operator==(const Release&) const = default;
};

// What the person reads where an installation belongs to the system's package manager.
inline constexpr const char* system_managed_text = "Updates for this installation come from the system's package manager.";

// True when the installed program belongs to the system rather than to the person: its
// folder is not writable for them, or it lies in one of the folders of /usr that the
// package manager keeps (/usr/lib, /usr/bin and the like), which root can write too. Rewriting such files would leave the package database naming
// files that are no longer the ones it installed, and a later package update would
// undo the change; so the package manager brings the updates there.
[[nodiscard]] bool system_managed(const UpdaterSettings& settings);

// "linux-" and the processor this program was built for.
[[nodiscard]] std::string platform_target();

// True when `candidate` is a later version than `current` (dotted numbers, an
// optional leading "v"; a pre-release sorts before its release).
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view current);

// Reads the manifest; nothing when it names no newer release for this platform.
[[nodiscard]] Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings,
                                                            http::HttpClient& client = http::HttpClient::shared());

// Told the bytes downloaded so far and the total (0 while unknown).
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Downloads the release archive, checks its minisign signature over the whole archive
// with the configured key and only then reads the files out of it. The version the
// archive names must be newer than the running one and the one the manifest
// announced. Writes nothing.
[[nodiscard]] Result<ReleaseFiles> download_release(const UpdaterSettings& settings, const Release& release,
                                                    const DownloadProgress& progress = {});

// Puts a release's files in place of the installed ones: both are written in full to
// new files beside their targets first, then the library and after it the program take
// their places by rename(2). A failure before the renames leaves the installed files
// as they were and no new file behind.
[[nodiscard]] Result<void> install_release(const UpdaterSettings& settings, const ReleaseFiles& files);

} // namespace tq::updater
