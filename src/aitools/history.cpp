/*
 * Keeps earlier texts of one configuration file in a private folder named from a digest of its
 * path, with an index.json holding the path, the kept versions oldest first, and whether this
 * program last left its entry there. Each public method reads the index afresh through read, which
 * treats a missing, damaged or other file's index as empty, and every change rewrites the whole
 * index through write. remember writes the new version file before the index names it and deletes
 * dropped files only after, so the index only names version files remember has written.
 */
#include "aitools/history.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <openssl/sha.h>

#include "aitools/connect.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace tq::aitools {
namespace {

// The folder's name: a digest of the configuration path, which may hold any character.
std::string folder_name(const std::string& config_path) {
    // The first 12 of SHA-256's 32 bytes, as hex; one path always maps to one folder, and read
    // rejects an index whose stored path is another one.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(config_path.data()), config_path.size(), digest.data());
    return text::to_hex(std::span(digest).first(12));
}

// Configurations hold other tools' keys: their copies are for this person alone.
constexpr mode_t private_file = 0600;

// Tightens the mode even when the folder already existed, so a folder with looser permissions
// becomes private on the next write.
Result<void> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(error.message());
    if (::chmod(folder.c_str(), 0700) != 0) return fail(std::string("can't make ") + folder.string() + " private");
    return {};
}

} // namespace

// One folder per configuration path string; m_config is compared with the index's path on every
// read.
ConfigHistory::ConfigHistory(const std::filesystem::path& root, const std::filesystem::path& config_path)
    : m_folder(root / folder_name(config_path.string())), m_config(config_path.string()) {}

std::filesystem::path ConfigHistory::version_path(std::uint64_t serial) const {
    return m_folder / (std::to_string(serial) + ".version");
}

// connected is true only for a boolean true; a version missing any field or holding the wrong type
// is skipped rather than failing the whole index.
ConfigHistory::Index ConfigHistory::read() const {
    Index index;
    std::ifstream in(m_folder / "index.json", std::ios::binary);
    if (!in) return index;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto value = parse_json(text);
    // Another file's history under the same name (a digest collision) or a damaged
    // index: start again rather than show versions of something else.
    if (!value || !value->is_object() || value->value("path", Json()) != m_config) return index;
    index.connected = value->value("connected", Json()).is_boolean() && (*value)["connected"].get<bool>();
    const Json versions = value->value("versions", Json::array());
    if (!versions.is_array()) return index;
    for (const auto& v : versions) {
        if (!v.is_object() || !v.value("serial", Json()).is_number_unsigned() || !v.value("time", Json()).is_number_integer() ||
            !v.value("action", Json()).is_string() || !v.value("digest", Json()).is_string()) {
            continue;
        }
        index.versions.push_back(Version{v["serial"].get<std::uint64_t>(), v["time"].get<std::int64_t>(),
                                         v["action"].get<std::string>(), v["digest"].get<std::string>()});
    }
    return index;
}

Result<void> ConfigHistory::write(const Index& index) const {
    Json versions = Json::array();
    for (const auto& v : index.versions) {
        versions.push_back(Json{{"serial", v.serial}, {"time", v.time_ms}, {"action", v.action}, {"digest", v.digest}});
    }
    const Json value{{"path", m_config}, {"connected", index.connected}, {"versions", std::move(versions)}};
    // The folder is made private again before every index write.
    if (auto made = make_private_folder(m_folder); !made) return made;
    return files::replace_file(m_folder / "index.json", dump_json(value), private_file);
}

std::vector<Version> ConfigHistory::versions() const {
    auto versions = read().versions;
    return {versions.rbegin(), versions.rend()};
}

// The serial must be listed in the index, so a leftover version file of a dropped serial is not
// served.
Result<std::string> ConfigHistory::text(std::uint64_t serial) const {
    const auto index = read();
    bool known = false;
    for (const auto& v : index.versions) known = known || v.serial == serial;
    if (!known) return fail("That earlier version of " + m_config + " is no longer kept.");
    std::ifstream in(version_path(serial), std::ios::binary);
    if (!in) return fail("That earlier version of " + m_config + " can't be read.");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<void> ConfigHistory::remember(std::string_view previous, std::string_view action, std::int64_t time_ms) {
    Index index = read();
    // One past the largest kept serial, starting at 1: kept serials 3, 4 and 7 give 8.
    std::uint64_t serial = 1;
    for (const auto& v : index.versions) serial = std::max(serial, v.serial + 1);
    if (auto made = make_private_folder(m_folder); !made) return made;
    if (auto kept = files::replace_file(version_path(serial), previous, private_file); !kept) return kept;
    index.versions.push_back(Version{serial, time_ms, std::string(action), file_digest(true, previous)});
    std::vector<std::uint64_t> dropped;
    // With history_versions at 20, a 21st version drops the oldest, at the front.
    while (index.versions.size() > history_versions) {
        dropped.push_back(index.versions.front().serial);
        index.versions.erase(index.versions.begin());
    }
    // If the index can't be written, the new version file is removed; the dropped files stay,
    // since the old index still names them.
    if (auto written = write(index); !written) {
        std::error_code ignored;
        std::filesystem::remove(version_path(serial), ignored);
        return written;
    }
    // Removed only once the index no longer names them.
    for (auto old : dropped) {
        std::error_code ignored;
        std::filesystem::remove(version_path(old), ignored);
    }
    return {};
}

bool ConfigHistory::left_connected() const { return read().connected; }

Result<void> ConfigHistory::set_left_connected(bool connected) {
    Index index = read();
    // An unchanged state skips the write, so repeated applies don't rewrite the index.
    if (index.connected == connected) return {};
    index.connected = connected;
    return write(index);
}

} // namespace tq::aitools
