#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace tq::updater {

// Where updates come from and what they replace.
struct UpdaterSettings {
    std::string endpoint;       // the release manifest, latest.json
    std::string public_key;     // minisign public key file, base64
    std::string current_version;
    std::string target;         // the manifest's platform key, such as "linux-x86_64"
    std::filesystem::path program; // the file an update replaces
};

// A newer release named by the manifest.
struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

// "linux-" and the processor this program was built for.
[[nodiscard]] std::string platform_target();

// True when `candidate` is a later version than `current` (dotted numbers, an
// optional leading "v"; a pre-release sorts before its release).
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view current);

// Reads the manifest; nothing when it names no newer release for this platform.
[[nodiscard]] Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings);

// Downloads the release, checks its minisign signature with the configured key and
// only then replaces the program file in one step (a new file renamed over it).
[[nodiscard]] Result<void> install_update(const UpdaterSettings& settings, const Release& release);

} // namespace tq::updater
