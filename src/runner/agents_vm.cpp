/*
 * Implements the page's commands for the agents VM, which is managed through limactl: reading its
 * state, creating, starting, stopping, deleting and resizing it, and reading its host agent log.
 * Every command goes through a shared LimaRunner, which locates limactl, prepares the Lima folder
 * and runs limactl either with a time limit or with its output streamed as progress. read_vm
 * combines the instance entry from `limactl list --json` with the disk use measured by du.
 * Failures of the streamed operations are logged under the lima module before they are returned.
 */
#include "runner/agents_vm.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/process/run.h"
#include "core/text.h"
#include "core/try.h"
#include "runner/text.h"

namespace tq::runner {
namespace {

namespace fs = std::filesystem;

// Bytes in one GiB, 2^30, used to compare the VM's reported disk size with a requested size in
// GiB.
constexpr std::uint64_t gib = 1073741824;

// A missing key or a value of the wrong type gives nullopt.
std::optional<std::string> string_field(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Accepts only unsigned integers, so a negative or fractional count becomes nullopt.
std::optional<std::uint64_t> count_field(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Disk use of the instance folder on the host, from `du -sk` found in the system PATH.
std::optional<std::uint64_t> used_bytes(const fs::path& instance_folder) {
    // du -sk prints the size in KiB followed by the folder, and only the first word is parsed,
    // which must be a whole number: "2048\t/path" gives 2048 * 1024 = 2097152 bytes. Any failure
    // or timeout gives nullopt.
    process::ChildCommand du;
    du.program = "du";
    du.args = {"-sk", instance_folder.string()};
    du.error = process::Stream::Null;
    auto captured = process::run_captured(std::move(du), std::nullopt, {});
    if (!captured || captured->timed_out) return std::nullopt;
    std::istringstream words(captured->output);
    std::string first;
    if (!(words >> first)) return std::nullopt;
    std::uint64_t kib = 0;
    auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), kib);
    if (error != std::errc() || end != first.data() + first.size()) return std::nullopt;
    return kib * 1024;
}

std::shared_ptr<spdlog::logger> logger() { return log::module("lima"); }

// Logs a failure before returning it; success answers null.
Result<Json> finished(std::string_view op, Result<void> outcome) {
    if (!outcome) {
        logger()->warn("limactl {} failed: {}", op, outcome.error());
        return fail(outcome.error());
    }
    return Json(nullptr);
}

// One limactl operation on the agents VM, its output streamed as progress.
Result<Json> operation(const LimaRunner& runner, std::string_view op, std::vector<std::string> args) {
    logger()->info("limactl {}", op);
    return finished(op, runner.run_streaming(op, std::move(args)));
}

// A missing limactl is not an error: limactl, version and vm all become null. The version is the
// trimmed output of `limactl --version`, or null if that call fails. Only a failure to prepare the
// Lima folder fails the whole call.
Result<Json> info(const LimaRunner& runner) {
    auto limactl = runner.locate_limactl();
    std::optional<std::string> version;
    if (limactl) {
        if (auto output = runner.run_timed({"--version"}, version_limit)) version = std::string(text::trim(*output));
    }
    auto folder = TRY(runner.prepare_lima_folder());
    std::optional<VmDescription> vm;
    if (limactl) vm = read_vm(runner);
    return Json{
        {"limactl", limactl ? Json(limactl->path.string()) : Json(nullptr)},
        {"version", or_null(version)},
        {"app_managed", limactl && limactl->app_managed},
        {"lima_home", folder.string()},
        {"vm", vm ? vm->to_json() : Json(nullptr)},
    };
}

Result<Json> create(const LimaRunner& runner, std::uint32_t cpus, std::uint32_t memory, std::uint32_t disk) {
    // Limits are checked before anything else: 4 CPUs, 8 GB memory and 100 GB disk pass, but 1 GB
    // memory fails.
    if (cpus < 1 || cpus > 32 || memory < 2 || memory > 64 || disk < 20 || disk > 500) {
        return fail("Choose 1–32 CPUs, 2–64 GB memory and 20–500 GB disk.");
    }
    // An existing instance refuses creation; if listing fails, read_vm gives nullopt and creation
    // goes ahead.
    if (read_vm(runner)) return fail("The agents VM already exists.");
    logger()->info("creating the agents VM ({} CPUs, {} GiB memory, {} GiB disk)", cpus, memory, disk);
    // The VM is created with no host mounts and no terminal, then started in a second step, which
    // a failed create skips.
    auto created = runner.run_streaming(
        "create", {"create", "--name=" + std::string(agents_instance), "--cpus=" + std::to_string(cpus),
                   "--memory=" + std::to_string(memory), "--disk=" + std::to_string(disk), "--mount-none", "--tty=false",
                   lima_template});
    if (!created) return finished("create", created);
    return finished("start", runner.run_streaming("start", {"start", std::string(agents_instance), "--tty=false"}));
}

Result<Json> set_resources(const LimaRunner& runner, std::uint32_t cpus, std::uint32_t memory,
                           std::optional<std::uint32_t> disk) {
    auto vm = read_vm(runner);
    if (!vm) return fail("The agents VM doesn't exist.");
    // Only a VM whose status is exactly "Stopped" can be edited.
    if (vm->status != "Stopped") return fail("Stop the VM before changing its resources.");
    std::vector<std::string> args = {"edit", std::string(agents_instance), "--cpus=" + std::to_string(cpus),
                                     "--memory=" + std::to_string(memory), "--tty=false"};
    if (disk) {
        // The reported disk size is rounded down to whole GiB, so for a 100 GiB disk a request of
        // 100 or more passes and 99 fails. Without a requested disk, no --disk flag is passed.
        if (vm->disk_bytes && *disk < *vm->disk_bytes / gib) return fail("A VM disk can grow but not shrink.");
        args.push_back("--disk=" + std::to_string(*disk));
    }
    return finished("edit", runner.run_streaming("edit", std::move(args)));
}

Result<Json> logs(const LimaRunner& runner, std::optional<std::uint64_t> lines) {
    // A given count is capped at max_vm_log_lines, and default_vm_log_lines is used when no count
    // is given.
    const std::uint64_t count = lines ? std::min(*lines, max_vm_log_lines) : default_vm_log_lines;
    auto folder = TRY(runner.prepare_lima_folder());
    // A missing log file reads as empty and gives an empty answer, not an error.
    std::ifstream in(folder / agents_instance / host_agent_log, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    const std::string log_text = content.str();
    std::vector<std::string> kept;
    // Each line is tidied, and lines that end up empty are dropped before counting from the end.
    for (auto line : text::split_lines(log_text)) {
        auto tidied = runner::tidy_line(line);
        if (!tidied.empty()) kept.push_back(std::move(tidied));
    }
    std::string text;
    // Starts count lines before the end, or at 0 if fewer are kept; with 500 lines and a count of
    // 200 it starts at index 300.
    for (std::size_t i = kept.size() - std::min<std::size_t>(kept.size(), count); i < kept.size(); ++i) {
        if (!text.empty()) text += '\n';
        text += kept[i];
    }
    return Json(text);
}

} // namespace

Json VmDescription::to_json() const {
    return Json{
        {"status", status},
        {"arch", or_null(arch)},
        {"cpus", or_null(cpus)},
        {"memory_bytes", or_null(memory_bytes)},
        {"disk_bytes", or_null(disk_bytes)},
        {"used_bytes", or_null(used_bytes)},
        {"vm_type", or_null(vm_type)},
    };
}

// A failure at any step (listing, finding the agents instance, preparing the folder) reports no
// VM. A missing status reads "Unknown", and used_bytes is measured on the instance folder.
std::optional<VmDescription> read_vm(const LimaRunner& runner) {
    auto listed = runner.run_timed({"list", "--json"}, list_limit);
    if (!listed) return std::nullopt;
    auto instance = runner::find_agents_instance(*listed);
    if (!instance) return std::nullopt;
    auto folder = runner.prepare_lima_folder();
    if (!folder) return std::nullopt;
    VmDescription vm;
    vm.status = string_field(*instance, "status").value_or("Unknown");
    vm.arch = string_field(*instance, "arch");
    vm.cpus = count_field(*instance, "cpus");
    vm.memory_bytes = count_field(*instance, "memory");
    vm.disk_bytes = count_field(*instance, "disk");
    vm.used_bytes = used_bytes(*folder / agents_instance);
    vm.vm_type = string_field(*instance, "vmType");
    return vm;
}

void add_vm_commands(lib::App& app, std::shared_ptr<const LimaRunner> runner) {
    auto& commands = app.commands;
    commands.add_blocking("lima_info", [runner](const lib::Call&) { return info(*runner); });
    // This command always fails.
    commands.add_immediate("lima_install", [](const lib::Call&) -> Result<Json> {
        return fail("Installing Lima from the app is only supported on macOS for now.");
    });
    commands.add_blocking("lima_create", [runner](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // TRY returns an argument error to the page at once; the ranges are checked later in
        // create.
        auto cpus = TRY(args.u32("cpus"));
        auto memory = TRY(args.u32("memoryGib"));
        auto disk = TRY(args.u32("diskGib"));
        return create(*runner, cpus, memory, disk);
    });
    commands.add_blocking("lima_start", [runner](const lib::Call&) {
        return operation(*runner, "start", {"start", std::string(agents_instance), "--tty=false"});
    });
    commands.add_blocking("lima_stop", [runner](const lib::Call&) {
        return operation(*runner, "stop", {"stop", std::string(agents_instance)});
    });
    commands.add_blocking("lima_delete", [runner](const lib::Call&) {
        return operation(*runner, "delete", {"delete", "--force", std::string(agents_instance)});
    });
    commands.add_blocking("lima_set_resources", [runner](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto cpus = TRY(args.u32("cpus"));
        auto memory = TRY(args.u32("memoryGib"));
        // diskGib is optional, and when it is absent the disk size is left unchanged.
        auto disk = TRY(args.optional_u32("diskGib"));
        return set_resources(*runner, cpus, memory, disk);
    });
    // Reading the log file is file work, not a process, but it can be large: it stays
    // off the thread that receives invocations.
    commands.add_blocking("lima_logs", [runner](const lib::Call& call) -> Result<Json> {
        auto lines = TRY(lib::Args(call).optional_u64("lines"));
        return logs(*runner, lines);
    });
}

} // namespace tq::runner
