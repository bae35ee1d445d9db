#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "lib/app.h"
#include "runner/lima_runner.h"

namespace tq::runner {

inline constexpr const char* lima_template = "template:ubuntu-25.10";
inline constexpr const char* host_agent_log = "ha.stderr.log";
inline constexpr std::chrono::seconds version_limit{5};
inline constexpr std::chrono::seconds list_limit{10};
inline constexpr std::uint64_t default_vm_log_lines = 200;
inline constexpr std::uint64_t max_vm_log_lines = 2000;

// The agents VM as `limactl list --json` describes it.
struct VmDescription {
    std::string status;
    std::optional<std::string> arch;
    std::optional<std::uint64_t> cpus;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> disk_bytes;
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::string> vm_type;

    [[nodiscard]] Json to_json() const;
};

// Reads the agents VM from the list output; any problem means there is none.
[[nodiscard]] std::optional<VmDescription> read_vm(const LimaRunner& runner);

// Adds the `lima_*` commands, running Lima through `runner`.
void add_vm_commands(lib::App& app, std::shared_ptr<const LimaRunner> runner);

} // namespace tq::runner
