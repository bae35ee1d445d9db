#include "support/stand_in_tools.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace tq::test {
namespace fs = std::filesystem;

namespace {

// Arguments are written as "<byte length>\n<bytes>\n" so that any text survives.
std::vector<std::string> parse_args(const std::string& data) {
    // Example: "3\nabc\n0\n\n" gives "abc", then "". Each step skips the length line, the bytes
    // and their trailing line feed, so line feeds inside an argument survive.
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < data.size()) {
        auto feed = data.find('\n', at);
        if (feed == std::string::npos) break;
        auto length = std::stoul(data.substr(at, feed - at));
        args.push_back(data.substr(feed + 1, length));
        at = feed + 1 + length + 1;
    }
    return args;
}

} // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

StandInTools::StandInTools()
    : m_root(make_temp_dir("tq-tools-")), m_bin(m_root / "bin"), m_records(m_root / "records") {
    fs::create_directories(m_bin);
    fs::create_directories(m_records);
}

StandInTools::~StandInTools() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

fs::path StandInTools::add(const std::string& name, const std::string& body) {
    auto script = m_bin / name;
    auto records = (m_records / name).string();
    // mkdir is atomic, so parallel runs of one tool each claim a distinct number. LC_ALL=C makes
    // ${#a} count bytes, matching the byte lengths parse_args reads, and it is unset again before
    // the body runs.
    std::string text = "#!/bin/sh\n"
                       "LC_ALL=C; export LC_ALL\n"
                       "rec='" + records + "'\n"
                       "mkdir -p \"$rec\"\n"
                       "n=1; while ! mkdir \"$rec/$n\" 2>/dev/null; do n=$((n+1)); done\n"
                       "for a in \"$@\"; do printf '%s\\n%s\\n' \"${#a}\" \"$a\"; done > \"$rec/$n/argv\"\n"
                       "printf '%s' \"$LIMA_HOME\" > \"$rec/$n/lima_home\"\n"
                       "printf '%s' \"$PATH\" > \"$rec/$n/path\"\n"
                       "STDIN_FILE=\"$rec/$n/stdin\"; cat > \"$STDIN_FILE\"\n"
                       "unset LC_ALL\n" +
                       body + "\n";
    write_file(script, text);
    // owner_all gives the owner read, write and execute, enough for the test's own process to run
    // the script.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<StandInTools::Invocation> StandInTools::invocations(const std::string& name) const {
    std::vector<Invocation> found;
    auto folder = m_records / name;
    // Stops at the first missing number; numbers are claimed upward from 1, so runs come back in
    // order.
    for (int n = 1; fs::exists(folder / std::to_string(n)); ++n) {
        auto record = folder / std::to_string(n);
        found.push_back({parse_args(read_file(record / "argv")), read_file(record / "stdin"),
                         read_file(record / "lima_home"), read_file(record / "path")});
    }
    return found;
}

std::vector<std::string> StandInTools::all_argument_vectors() const {
    std::vector<std::string> everything;
    // Returns the raw length-prefixed files unparsed, in directory order, which is enough for
    // substring checks.
    for (const auto& entry : fs::recursive_directory_iterator(m_records)) {
        if (entry.is_regular_file() && entry.path().filename() == "argv") everything.push_back(read_file(entry.path()));
    }
    return everything;
}

} // namespace tq::test
