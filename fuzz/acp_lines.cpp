// What a coding agent prints: its standard output cut into lines (in chunks of varying
// size), each line parsed, and the file requests among them resolved inside a session
// folder. Reads are answered for real; other requests only have their path resolved,
// so that a run never writes files.
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "acp/file_requests.h"
#include "acp/text_lines.h"
#include "core/json.h"
#include "fuzz_input.h"

namespace {

const std::filesystem::path& session_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tq-fuzz-acp-XXXXXX").string();
        std::filesystem::path made = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/nonexistent";
        std::filesystem::create_directories(made / "src");
        std::ofstream(made / "src" / "main.c") << "int main(void) { return 0; }\n";
        std::filesystem::create_symlink("/etc", made / "outside");
        return std::filesystem::canonical(made);
    }();
    static const bool cleaned_at_exit = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(session_folder(), ignored);
        }) == 0;
    }();
    (void)cleaned_at_exit;
    return folder;
}

// Paths starting "/SESSION" stand for the session folder, whose name changes per run.
void place_in_session(tq::Json& request) {
    auto params = request.find("params");
    if (params == request.end() || !params->is_object()) return;
    auto path = params->find("path");
    if (path == params->end() || !path->is_string()) return;
    std::string text = path->get<std::string>();
    if (text.starts_with("/SESSION")) *path = session_folder().string() + text.substr(8);
}

void serve_line(std::string_view line) {
    auto value = tq::parse_json(line);
    if (!value || !value->is_object()) return;
    place_in_session(*value);
    auto method = value->find("method");
    if (method == value->end() || !method->is_string()) return;
    const auto& name = method->get_ref<const std::string&>();
    if (!name.starts_with("fs/")) return;
    if (name == "fs/read_text_file") {
        auto answer = tq::acp::answer_file_request(*value, session_folder());
        (void)tq::dump_json(answer.response);
        (void)tq::dump_json(tq::acp::file_notice(*value, answer.ok));
        return;
    }
    auto params = value->find("params");
    if (params == value->end() || !params->is_object()) return;
    auto path = params->find("path");
    if (path == params->end() || !path->is_string()) return;
    if (auto resolved = tq::acp::resolve_in_folder(path->get_ref<const std::string&>(), session_folder())) {
        // Whatever resolves stays inside the folder.
        auto folder = session_folder().string();
        auto inside = resolved->string();
        if (inside != folder && !inside.starts_with(folder + "/")) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tq::fuzz::text_of(data, size);
    // The first byte picks the chunk size and the line limit, as reads and agents vary.
    std::size_t chunk = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) % 64;
    std::size_t limit = input.empty() ? 16 : 16 + static_cast<unsigned char>(input.front()) * 64;
    tq::acp::LineSplitter splitter(limit, tq::acp::Overlong::Drop);
    auto on_line = [&](std::string_view line) {
        if (line.size() > limit) __builtin_trap();
        serve_line(line);
    };
    for (std::size_t at = 0; at < input.size(); at += chunk) splitter.feed(input.substr(at, chunk), on_line);
    splitter.finish(on_line);
    return 0;
}
