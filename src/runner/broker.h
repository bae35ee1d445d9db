#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"
#include "runner/lima_runner.h"

namespace tq::runner {

inline constexpr std::string_view container_name = "tessavel-runner";
inline constexpr std::string_view state_volume = "tessavel-runner-state";
inline constexpr std::string_view image_tag = "tessavel/coding-runner:current";
inline constexpr std::string_view secret_folder = "/dev/shm/tessavel-runner";
inline constexpr std::uint64_t default_runner_log_lines = 200;
inline constexpr std::uint64_t max_runner_log_lines = 2000;

// The image under the runner's tag, as the container tool describes it.
struct ImageDescription {
    std::string digest;  // "sha256:" and up to 64 characters
    std::string arch;    // possibly empty
};

// Reads `<repo digests as JSON> <architecture>`; nothing without a "sha256:".
[[nodiscard]] std::optional<ImageDescription> parse_image_description(std::string_view output);

// The script that stores the runner's API key, read from its standard input, as the
// file "api-key" in `folder` inside the VM: readable by the container's user, replaced
// on every start, and failing as soon as any step fails.
[[nodiscard]] std::string api_key_script(std::string_view folder);

// The reference to tag after `nerdctl load`: the first "Loaded image: " name that is a
// tagged name (no digest, not an "/import:" placeholder), else the first one listed.
[[nodiscard]] std::optional<std::string> loaded_reference(std::string_view load_output);

// A runner group identifier: at least 32 characters, only hexadecimal digits and dashes.
[[nodiscard]] bool is_group_uuid(std::string_view text);

// A registry host of the container registry service and an image reference in it.
[[nodiscard]] bool is_acceptable_image(std::string_view registry, std::string_view reference);

// The text as one shell word: unchanged when it holds only characters that a shell
// takes literally, else single-quoted.
[[nodiscard]] std::string shell_word(std::string_view text);

// Adds the `broker_*` commands, running scripts in the agents VM through `runner`.
void add_broker_commands(lib::App& app, std::shared_ptr<const LimaRunner> runner);

} // namespace tq::runner
