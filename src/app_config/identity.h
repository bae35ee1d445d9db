#pragma once

#include <string>
#include <string_view>

namespace tq::app_config {

inline constexpr std::string_view product_name = "Tessavel Quorvan";
inline constexpr std::string_view identifier = "dev.tessavel.quorvan";
// The release's version, given by the build (TQ_VERSION) in one file of its own.
extern const std::string_view version;
inline constexpr std::string_view deep_link_scheme = "tessavel-quorvan";

// The main window as configured before the start-up hook runs.
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_content = "index.html";
inline constexpr int main_window_width = 1280;
inline constexpr int main_window_height = 820;
inline constexpr int main_window_min_width = 960;
inline constexpr int main_window_min_height = 600;

// "TessavelQuorvan/<version> (desktop)", sent by the host's own HTTP requests.
[[nodiscard]] inline std::string user_agent() {
    return "TessavelQuorvan/" + std::string(version) + " (desktop)";
}

} // namespace tq::app_config
