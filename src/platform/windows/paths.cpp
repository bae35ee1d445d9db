// The person's folders on Windows come from the known folders, never from variables:
// the profile (FOLDERID_Profile) and the roaming application data (FOLDERID_RoamingAppData).
#include <windows.h>
#include <shlobj.h>

#include "core/paths.h"

namespace tq::paths {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT found = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(found) && path != nullptr && *path != L'\0') result = std::filesystem::path(path);
    CoTaskMemFree(path);
    return result;
}

} // namespace

std::optional<std::filesystem::path> home() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> config_home() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> app_data() {
    if (auto base = config_home()) return *base / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_config() { return app_data(); }

} // namespace tq::paths
