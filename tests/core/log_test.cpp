/*
 * Checks two logging properties. The first is that the log file opened by init carries
 * close-on-exec, which the test finds by scanning this process's descriptors under /proc. The
 * second is that named loggers sit under the program's logger name.
 */
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "core/log.h"

namespace tq::log {
namespace {

namespace fs = std::filesystem;

// Programs started outside the process toolkit (a restart after an update, say) must
// not inherit the log file.
TEST(Log, TheLogFileIsClosedOnExec) {
    std::string folder_template = (fs::temp_directory_path() / "tq-log-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so folder_template then holds the created folder's
    // path.
    ASSERT_NE(::mkdtemp(folder_template.data()), nullptr);
    const fs::path folder(folder_template);
    init(folder);
    module("test")->info("a record");

    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        // Entries whose link cannot be read, or that point elsewhere, are skipped; exactly one
        // descriptor must point at the log file.
        if (error || target != folder / "tessavel-quorvan.log") continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(found, 1);
    fs::remove_all(folder);
}

TEST(Log, ModulesAreNamedUnderTheProgram) {
    EXPECT_EQ(program()->name(), "tessavel_quorvan_lib");
    EXPECT_EQ(module("mcp::host")->name(), "tessavel_quorvan_lib::mcp::host");
    // module prefixes the program name, so looking up the full name returns the same logger.
    EXPECT_EQ(module("mcp::host"), get("tessavel_quorvan_lib::mcp::host"));
}

} // namespace
} // namespace tq::log
