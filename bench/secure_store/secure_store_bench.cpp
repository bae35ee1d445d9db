// One pair of secure_set and secure_get of a 4,000-character value (four chunks) against
// the Secret Service of the session, through the same store the commands use.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "secure_store/backend.h"
#include "secure_store/store.h"

namespace {

void secure_set_then_get(benchmark::State& state) {
    auto backend = tq::secure_store::platform_backend();
    tq::secure_store::SecureStore store(*backend);
    const std::string key = fmt::format("tq-bench.{}", ::getpid());
    std::string value(4000, 'v');
    std::size_t round = 0;
    for (auto _ : state) {
        value[round++ % value.size()] ^= 1;  // a fresh value each time
        if (auto stored = store.set(key, value); !stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        auto read = store.get(key);
        if (!read || *read != value) {
            state.SkipWithError(read ? "read back another value" : read.error().c_str());
            break;
        }
    }
    (void)store.remove(key);
}

// The read half alone, to tell the reads (five lookups) from the writes (four chunks and
// the header, each a new item that the keyring saves to disk).
void secure_get_only(benchmark::State& state) {
    auto backend = tq::secure_store::platform_backend();
    tq::secure_store::SecureStore store(*backend);
    const std::string key = fmt::format("tq-bench-get.{}", ::getpid());
    const std::string value(4000, 'g');
    if (auto stored = store.set(key, value); !stored) {
        state.SkipWithError(stored.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto read = store.get(key);
        if (!read || *read != value) {
            state.SkipWithError(read ? "read back another value" : read.error().c_str());
            break;
        }
    }
    (void)store.remove(key);
}

BENCHMARK(secure_set_then_get)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK(secure_get_only)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
