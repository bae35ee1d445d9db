// Preview and apply of a connect on a Claude Code file of about 5 MB with many projects,
// the size that years of use leave behind. Run with
//   <build>/bench/aitools_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "aitools/connect.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::aitools;

// Adds one project at a time, each with 20 history entries, until the text reaches 5,000,000
// characters. The size is checked only after a whole project, so the result comes out slightly
// larger.
std::string claude_file() {
    std::string out = "{\n  \"numStartups\": 212,\n  \"theme\": \"dark\",\n  \"projects\": {";
    for (int project = 0; out.size() < 5'000'000; ++project) {
        if (project > 0) out += ",";
        out += "\n    \"/home/person/src/project-" + std::to_string(project) + "\": {\n      \"allowedTools\": [],\n      \"history\": [";
        for (int item = 0; item < 20; ++item) {
            out += std::string(item ? "," : "") + "\n        {\n          \"display\": \"fix the failing test in module " +
                   std::to_string(item) + " and explain why\",\n          \"pastedContents\": {}\n        }";
        }
        out += "\n      ],\n      \"mcpServers\": {},\n      \"hasTrustDialogAccepted\": true,\n      \"lastCost\": 0.4213,\n"
               "      \"lastDuration\": 81234\n    }";
    }
    // The closing part adds a top-level mcpServers object holding one server, so the file already
    // has a server entry beside the projects.
    out += "\n  },\n  \"mcpServers\": {\n    \"other\": {\n      \"type\": \"stdio\",\n      \"command\": \"/usr/bin/other\",\n"
           "      \"args\": [],\n      \"env\": {}\n    }\n  },\n  \"userID\": \"0a1b2c\"\n}\n";
    return out;
}

// Creates a temporary home folder and points HOME and XDG_CONFIG_HOME at it, removes
// CLAUDE_CONFIG_DIR, and writes the generated file there. These environment changes last for the
// whole process; the destructor only deletes the folder.
struct Home {
    Home() {
        std::string pattern = (fs::temp_directory_path() / "tq-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
        setenv("HOME", path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
        unsetenv("CLAUDE_CONFIG_DIR");
        text = claude_file();
        reset();
    }
    ~Home() { fs::remove_all(path); }
    // Rewrites the file byte for byte from the kept text, so a changed file can be put back
    // without generating it again.
    void reset() const { std::ofstream(path / ".claude.json", std::ios::binary) << text; }
    fs::path path;
    std::string text;
};

const Setup setup{"/opt/tessavel/tessavel-quorvan", {}, std::chrono::seconds(30), std::chrono::milliseconds(100)};

void preview_connect(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        auto result = preview(setup, "claude-code", Change::connect);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    // Throughput counts the file's size once per preview, e.g. ten iterations over a 5 MB file
    // report 50 MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(home.text.size()));
}

void apply_connect(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        // The reset runs with timing paused, so the rewrite is not measured. Each timed apply
        // starts from the unmodified file, whatever the previous apply wrote.
        state.PauseTiming();
        home.reset();
        state.ResumeTiming();
        auto result = apply(setup, "claude-code", Change::connect);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(preview_connect)->Unit(benchmark::kMillisecond);
BENCHMARK(apply_connect)->Unit(benchmark::kMillisecond);

} // namespace
