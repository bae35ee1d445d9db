/*
 * Decides whether the web view uses accelerated compositing or software painting, and what GTK's
 * environment must hold for that. rendering_facts gathers the override variable,
 * LIBGL_ALWAYS_SOFTWARE and whether /dev/dri has a usable render node. choose_rendering turns
 * these facts into a mode plus a reason line. toolkit_environment then gives the variables to set
 * before GTK starts for that mode.
 */
#include "platform/linux/rendering.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace tq::platform {

RenderingChoice choose_rendering(const RenderingFacts& facts) {
    std::string ignored;
    if (facts.setting) {
        const std::string& setting = *facts.setting;
        if (setting == "gpu") {
            return {Rendering::Accelerated, std::string("accelerated compositing, as ") + rendering_variable + " asks"};
        }
        if (setting == "software") {
            return {Rendering::Software, std::string("software painting, as ") + rendering_variable + " asks"};
        }
        // An explicit gpu or software wins over everything else. Any other non-empty value except
        // auto counts as auto, and a note is added to the reason. For example, "fast" with no
        // render node gives Software with the ignored note appended.
        if (!setting.empty() && setting != "auto") {
            ignored = std::string(" (") + rendering_variable + "=\"" + setting +
                      "\" is not one of auto, gpu, software, so it was ignored)";
        }
    }
    if (facts.software_gl_forced) {
        return {Rendering::Software, "software painting, since GL is forced to software (LIBGL_ALWAYS_SOFTWARE)" + ignored};
    }
    if (!facts.gpu_device) {
        return {Rendering::Software, "software painting, since no GPU render node is available" + ignored};
    }
    return {Rendering::Accelerated, "accelerated compositing, since a GPU render node is available" + ignored};
}

bool has_render_node(const std::filesystem::path& dri_folder) {
    std::error_code error;
    // An unreadable or missing folder sets the error, which ends the loop and returns false.
    for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

RenderingFacts rendering_facts() {
    RenderingFacts facts;
    if (const char* setting = std::getenv(rendering_variable)) facts.setting = setting;
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // Any non-empty value other than "0" or "false" forces software, so "1" or "yes" does and an
    // empty value does not.
    facts.software_gl_forced = forced != nullptr && *forced != '\0' && std::string_view(forced) != "0" &&
                               std::string_view(forced) != "false";
    facts.gpu_device = has_render_node("/dev/dri");
    return facts;
}

std::span<const EnvironmentValue> toolkit_environment(Rendering mode) {
    // With accelerated compositing, WebKit shows the page's frames through GTK's GL.
    if (mode == Rendering::Software) return gtk_without_gl;
    return {};
}

} // namespace tq::platform
