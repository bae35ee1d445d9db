#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tq::test {

// Stand-ins for command-line tools this program runs: small shell scripts in a fresh
// folder (put it on PATH) that record each invocation (argument vector, standard input,
// LIMA_HOME and PATH) and then run the body the test gave them.
class StandInTools {
public:
    StandInTools();
    ~StandInTools();
    StandInTools(const StandInTools&) = delete;
    StandInTools& operator=(const StandInTools&) = delete;

    [[nodiscard]] const std::filesystem::path& bin() const { return m_bin; }

    // Writes the tool `name`: a /bin/sh script that records its invocation, then runs
    // `body` with the original arguments ("$@") and standard input, which was saved to
    // the file "$STDIN_FILE" (read it from there).
    std::filesystem::path add(const std::string& name, const std::string& body);

    struct Invocation {
        std::vector<std::string> args;
        std::string input;
        std::string lima_home;
        std::string path;
    };
    // Every invocation of the tool so far, in order.
    [[nodiscard]] std::vector<Invocation> invocations(const std::string& name) const;
    // The recorded argument vectors of every tool, for checks that a value never
    // reached a command line.
    [[nodiscard]] std::vector<std::string> all_argument_vectors() const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_bin;
    std::filesystem::path m_records;
};

// Reads a whole file; empty when missing.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

} // namespace tq::test
