#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::aitools {

// How many earlier contents of one configuration file are kept.
inline constexpr std::size_t history_versions = 20;

// One earlier content of a configuration file, kept when this program replaced it.
struct Version {
    // Names the version within its file's history; never reused there.
    std::uint64_t serial = 0;
    // When it was replaced, in milliseconds since the epoch.
    std::int64_t time_ms = 0;
    // What replaced it: "connect", "disconnect" or "restore".
    std::string action;
    // file_digest() of the kept text.
    std::string digest;
};

// The kept versions of one configuration file, and whether this program last left its
// entry in it, in a private folder of their own under `root` (the program's data
// folder). The caller serialises the changes to one file's history (the apply lock).
class ConfigHistory {
public:
    ConfigHistory(const std::filesystem::path& root, const std::filesystem::path& config_path);

    // Newest first. An index that cannot be read counts as no versions: the history
    // is a convenience and never stops an apply.
    [[nodiscard]] std::vector<Version> versions() const;

    // The text of a kept version; fails when there is no such version.
    [[nodiscard]] Result<std::string> text(std::uint64_t serial) const;

    // Keeps `previous` as the newest version; the oldest beyond `history_versions` go.
    [[nodiscard]] Result<void> remember(std::string_view previous, std::string_view action, std::int64_t time_ms);

    // Whether this program's last change left its entry in the file, so that an entry
    // that disappeared afterwards was dropped by someone else.
    [[nodiscard]] bool left_connected() const;
    [[nodiscard]] Result<void> set_left_connected(bool connected);

private:
    struct Index {
        bool connected = false;
        // Oldest first.
        std::vector<Version> versions;
    };
    [[nodiscard]] Index read() const;
    [[nodiscard]] Result<void> write(const Index& index) const;
    [[nodiscard]] std::filesystem::path version_path(std::uint64_t serial) const;

    std::filesystem::path m_folder;
    std::string m_config;
};

} // namespace tq::aitools
