// How fast the local runner moves a child's output: a timed run draining a large
// standard error, a streaming run turning many lines into progress events, and the
// tool lookup that every command repeats.
#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>

#include "core/process/run.h"
#include "core/tool_search.h"
#include "runner/text.h"

namespace {

using namespace tq::process;
using tq::runner::tidy_line;
using tq::tools::find_tool;
using tq::tools::tool_search_path;

ChildCommand shell(const std::string& script) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

// A timed run whose child writes N MiB to standard error and a line to standard output.
void captured_flood(benchmark::State& state) {
    const auto mib = state.range(0);
    auto command = shell("echo done; head -c " + std::to_string(mib * 1024 * 1024) + " /dev/zero >&2");
    for (auto _ : state) {
        auto captured = run_captured(command, std::nullopt, {});
        benchmark::DoNotOptimize(captured);
    }
    state.SetBytesProcessed(state.iterations() * mib * 1024 * 1024);
}
BENCHMARK(captured_flood)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// A streaming run of N structured log lines, each tidied (as the progress events are).
void streamed_lines(benchmark::State& state) {
    const auto lines = state.range(0);
    auto command = shell("i=0; while [ $i -lt " + std::to_string(lines) +
                         " ]; do echo 'time=\"t\" level=info msg=\"Waiting for the instance\" step='$i; i=$((i+1)); "
                         "done");
    // A shell loop is slow; write the lines once and cat them in the measured runs.
    auto file = std::filesystem::temp_directory_path() / "tq-local-engine-bench-lines";
    run_captured(shell("(" + command.args[1] + ") > '" + file.string() + "'"), std::nullopt, {}).value();
    auto cat = shell("cat '" + file.string() + "'");
    for (auto _ : state) {
        std::atomic<long> seen{0};
        auto exit_code = run_streaming(cat, [&](std::string_view line) {
            auto tidied = tidy_line(line);
            if (!tidied.empty()) seen.fetch_add(1, std::memory_order_relaxed);
        });
        benchmark::DoNotOptimize(exit_code);
        if (seen != lines) state.SkipWithError("lines lost");
    }
    state.SetItemsProcessed(state.iterations() * lines);
    std::filesystem::remove(file);
}
BENCHMARK(streamed_lines)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

void tool_lookup(benchmark::State& state) {
    for (auto _ : state) {
        auto search_path = tool_search_path();
        auto found = find_tool("limactl", search_path);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(tool_lookup)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
