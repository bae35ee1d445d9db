#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/web_process_environment.h"

namespace tq::platform {

// How the web view draws: WebKit's accelerated compositing, or plain software painting.
enum class Rendering { Accelerated, Software };

// The person's override of the choice, read from the environment.
inline constexpr const char* rendering_variable = "TESSAVEL_QUORVAN_RENDERING";

// What the choice looks at.
struct RenderingFacts {
    // The override's value when the variable is set: "auto", "gpu" or "software".
    std::optional<std::string> setting;
    // A GPU render node this process may open.
    bool gpu_device = false;
    // The GL stack was told to render in software (LIBGL_ALWAYS_SOFTWARE).
    bool software_gl_forced = false;
};

struct RenderingChoice {
    Rendering mode;
    // Why, for the one line logged at start-up.
    std::string reason;
};

// Accelerated compositing only pays where a GPU does the work: with software GL it costs
// a large share of the web process's memory and start-up for no gain. So the choice
// keeps WebKit's default where a GPU is present and paints in software elsewhere, unless
// the person said otherwise.
[[nodiscard]] RenderingChoice choose_rendering(const RenderingFacts& facts);

// Whether `dri_folder` holds a render node (renderD*) that this process may open for
// reading and writing.
[[nodiscard]] bool has_render_node(const std::filesystem::path& dri_folder);

// The facts of this process: its environment and /dev/dri.
[[nodiscard]] RenderingFacts rendering_facts();

// GTK probes the display's GL visuals when it starts, unless another GTK program on the
// same display already left the answer on the root window; the probe loads the GL
// driver, which under software GL is Mesa's software rasteriser and LLVM (about 17 MiB,
// kept). Painting in software, nothing in this process draws with GL, so GTK's GL stays
// off. GTK reads this once, while it starts.
inline constexpr EnvironmentValue gtk_without_gl[] = {{"GDK_GL", "disable"}};

// What the environment should hold while GTK starts, for `mode`.
[[nodiscard]] std::span<const EnvironmentValue> toolkit_environment(Rendering mode);

} // namespace tq::platform
