#include "core/log.h"

#include <cstdio>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <mutex>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <vector>

namespace tq::log {
namespace {

// Targets keep the form the log has always had, which people and tests filter by.
constexpr std::string_view target_root = "tessavel_quorvan_lib";
constexpr std::size_t max_file_bytes = 1024 * 1024;
constexpr std::size_t kept_files = 5;

struct Outputs {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    bool ready = false;
};

Outputs& outputs() {
    static Outputs instance;
    return instance;
}

void ensure_stdout(Outputs& out) {
    if (out.ready) return;
    out.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    out.ready = true;
}

} // namespace

void init(const std::filesystem::path& log_folder) {
    auto& out = outputs();
    std::lock_guard lock(out.mutex);
    ensure_stdout(out);
    if (!log_folder.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(log_folder, ignored);
        try {
            spdlog::file_event_handlers handlers;
#ifndef _WIN32
            // Every file the sink opens (rotation opens new ones) is close-on-exec, so
            // that no program this one starts keeps the log open. On Windows a child
            // gets only the handles it is given (core/process/child.h).
            handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
                if (file != nullptr) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
            };
#endif
            out.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (log_folder / "tessavel-quorvan.log").string(), max_file_bytes, kept_files, false, handlers));
        } catch (const spdlog::spdlog_ex&) {
            // A log file we cannot open must not stop the program; standard output remains.
        }
    }
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks() = out.sinks;
    });
}

std::shared_ptr<spdlog::logger> module(std::string_view name) {
    return get(std::string(target_root) + "::" + std::string(name));
}

std::shared_ptr<spdlog::logger> program() { return get(target_root); }

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& out = outputs();
    std::lock_guard lock(out.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    ensure_stdout(out);
    auto logger = std::make_shared<spdlog::logger>(name, out.sinks.begin(), out.sinks.end());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v");
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

} // namespace tq::log
