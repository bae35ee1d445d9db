#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace tq::test {

// A program started by a test with the test's environment, its standard output and
// error going to a file; killed (with its process group) when the object goes. It gets
// none of the test's other descriptors, except `handed_down` as its descriptor 3 when
// given: a program that outlives a test that died must not hold what the test held (the
// lock that lets one desktop test run at a time, for one).
class ChildProgram {
public:
    ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output, std::optional<int> handed_down = std::nullopt);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The exit code once the program ended within `timeout` (128 + signal when killed).
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
    [[nodiscard]] std::string output() const;
    // Waits until the output holds `text`; false on timeout or when the program ended.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_output;
};

// Runs a command line through the shell and answers its standard output.
std::string run_capture(const std::string& command);

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

} // namespace tq::test
