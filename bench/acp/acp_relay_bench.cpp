// Relay throughput: an agent (started as the "cursor" engine through a stand-in
// `cursor-agent`) writes small JSON lines; each iteration runs it to the end and counts
// the `acp://message` events that reached the sink, which serializes each payload as a
// real webview sink must.
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "acp/sessions.h"

namespace {
namespace fs = std::filesystem;

class CountingSink final : public tq::lib::Events {
public:
    void emit(std::string_view event, const tq::Json& payload) override {
        std::string text = tq::dump_json(payload);
        benchmark::DoNotOptimize(text);
        if (event == "acp://message") {
            m_messages.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }
    // Blocks until an end event has arrived, then clears that flag for the next run. It hands back
    // the count and resets it to zero, so each iteration sees only its own messages.
    long wait_end() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ended; });
        m_ended = false;
        return m_messages.exchange(0);
    }

private:
    std::atomic<long> m_messages{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

void relay_throughput(benchmark::State& state) {
    const long lines = state.range(0);
    char pattern[] = "/tmp/tq-acp-bench-XXXXXX";
    fs::path bin = ::mkdtemp(pattern);
    {
        std::ofstream script(bin / "cursor-agent");
        script << "#!/bin/sh\nexec \"" << TQ_LINE_WRITER << "\" " << lines << "\n";
    }
    // owner_all includes execute permission, so the script can be run.
    fs::permissions(bin / "cursor-agent", fs::perms::owner_all);

    CountingSink sink;
    auto sessions = tq::acp::AgentSessions::create(sink, [&] { return std::vector<fs::path>{bin, "/usr/bin", "/bin"}; });
    long relayed = 0;
    for (auto _ : state) {
        auto handle = sessions->start("cursor", bin.string());
        if (!handle) {
            state.SkipWithError(handle.error().c_str());
            break;
        }
        relayed = sink.wait_end();
        if (relayed != lines) {
            state.SkipWithError("messages were lost");
            break;
        }
    }
    sessions->stop_all();
    fs::remove_all(bin);
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["messages"] = static_cast<double>(relayed);
}

BENCHMARK(relay_throughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
