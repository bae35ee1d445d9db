// mcp_bridge_bench: the MCP bridge measured end to end with the built relay process.
//   1. round trip of one tools/call (relay -> host -> stand-in web UI -> relay) answered
//      at once: p50 and p99 over 10,000 sequential calls;
//   2. 1,000 calls written at once: all answered with the right ids, wall time;
//   3. relay throughput on 100,000 ping lines, in lines per second;
//   4. relay start to the initialize answer: median over 200 starts, against a trivial
//      program that answers one line.
// The host runs in this process, listening in a temporary runtime folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mcp/host.h"
#include "mcp/ipc.h"

// The process environment, passed to each spawned child so that it inherits variables such as the
// XDG_RUNTIME_DIR set in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tq::Json;

// Plays the web UI: each event is answered at once by delivering "ok" for the payload's id with no
// error flag, so a round trip measures only the relay and the host. attach must come before any
// event, since emit uses the host pointer.
class InstantUi final : public tq::lib::Events {
public:
    void attach(std::shared_ptr<tq::mcp::Host> host) { m_host = std::move(host); }
    void emit(std::string_view, const Json& payload) override {
        m_host->deliver(payload["id"].get<std::uint64_t>(), "ok", false, std::nullopt);
    }

private:
    std::shared_ptr<tq::mcp::Host> m_host;
};

// A spawned program whose standard input and output are pipes held by this process: in writes to
// the child, out reads from it, and buffer holds bytes read past the last returned line.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffer;

    explicit Child(const char* program, const char* argument) {
        int input[2];
        int output[2];
        // Both pipes are close-on-exec, so the child keeps only the copies made onto its
        // descriptors 0 and 1, which dup2 leaves open.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
        if (argument == nullptr) argv[1] = nullptr;
        if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        // Closing the child's ends here means reads on out see end of file once the child exits,
        // and the child sees end of input once in is closed.
        close(input[0]);
        close(output[1]);
        in = input[1];
        out = output[0];
    }

    void write_all(std::string_view text) const {
        while (!text.empty()) {
            ssize_t n = ::write(in, text.data(), text.size());
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Returns the next line without its newline, reading in 64 KiB chunks as needed. It returns
    // false on end of file or a read error, dropping any unterminated tail.
    bool read_line(std::string& line) {
        for (;;) {
            auto end = buffer.find('\n');
            if (end != std::string::npos) {
                line.assign(buffer, 0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            char chunk[1 << 16];
            ssize_t n = ::read(out, chunk, sizeof(chunk));
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Closes input unless that was already done, waits for the child and returns the raw wait
    // status.
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        return status;
    }
};

std::string call_line(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" "\n";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void round_trips() {
    Child relay(TQ_RELAY_PROGRAM, "mcp");
    std::string line;
    std::vector<double> times;
    const int calls = 10'000;
    times.reserve(calls);
    for (int id = 1; id <= calls; ++id) {
        auto start = Clock::now();
        relay.write_all(call_line(id));
        if (!relay.read_line(line)) std::exit(2);
        times.push_back(ms(Clock::now() - start));
    }
    relay.finish();
    std::sort(times.begin(), times.end());
    // With 10,000 sorted times, p50 is element 5,000 and p99 is element 9,900.
    std::printf("round trip of one tools/call over %d calls: p50 %.3f ms, p99 %.3f ms\n", calls, times[calls / 2],
                times[calls * 99 / 100]);
}

void concurrent_calls() {
    Child relay(TQ_RELAY_PROGRAM, "mcp");
    const int calls = 1'000;
    std::string batch;
    for (int id = 1; id <= calls; ++id) batch += call_line(id);
    auto start = Clock::now();
    // The batch is written from its own thread so that answers are read while it goes in. Writing
    // it all first could fill both pipes with nobody draining them.
    std::thread writer([&] { relay.write_all(batch); });
    std::set<int> ids;
    std::string line;
    int errors = 0;
    // Stops once every id has been seen or the relay's output ends; a duplicate id counts only
    // once in the set.
    while (static_cast<int>(ids.size()) < calls && relay.read_line(line)) {
        auto value = tq::parse_json(line);
        if (!value) std::exit(3);
        ids.insert((*value)["id"].get<int>());
        // Any answer whose result.isError is not exactly false counts as an error.
        if ((*value)["result"]["isError"] != false) ++errors;
    }
    auto wall = Clock::now() - start;
    writer.join();
    relay.finish();
    std::printf("%d concurrent calls: %zu answered with distinct ids (%s), %d errors, wall time %.1f ms\n", calls,
                ids.size(), ids.size() == calls && *ids.begin() == 1 && *ids.rbegin() == calls ? "all" : "MISSING",
                errors, ms(wall));
}

void ping_throughput() {
    Child relay(TQ_RELAY_PROGRAM, "mcp");
    const int lines = 100'000;
    std::string input;
    for (int id = 1; id <= lines; ++id) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
    auto start = Clock::now();
    std::thread writer([&] {
        relay.write_all(input);
        // Closing input after the last line lets the relay finish and close its output, which ends
        // the read loop below. in is set to -1 so that finish does not close it again.
        close(relay.in);
        relay.in = -1;
    });
    std::string line;
    int answered = 0;
    while (relay.read_line(line)) ++answered;
    auto wall = Clock::now() - start;
    writer.join();
    relay.finish();
    std::printf("relay throughput: %d ping lines answered in %.1f ms = %.0f lines per second\n", answered, ms(wall),
                answered / std::chrono::duration<double>(wall).count());
}

// Each sample spans the spawn, the initialize line and the first answer line; the child is reaped
// after the clock stops. The median is element 100 of the 200 sorted times.
double median_start(const char* program, const char* argument) {
    std::vector<double> times;
    std::string line;
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        Child child(program, argument);
        child.write_all(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
        if (!child.read_line(line)) std::exit(4);
        times.push_back(ms(Clock::now() - start));
        child.finish();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void start_times() {
    double relay = median_start(TQ_RELAY_PROGRAM, "mcp");
    double trivial = median_start(TQ_TRIVIAL_PROGRAM, nullptr);
    std::printf("start to the initialize answer, median of 200: relay %.2f ms, trivial program %.2f ms\n", relay, trivial);
}

} // namespace

int main() {
    char folder[] = "/tmp/tq-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    // The folder is made private before it is published as XDG_RUNTIME_DIR.
    chmod(folder, 0700);
    setenv("XDG_RUNTIME_DIR", folder, 1);

    InstantUi ui;
    auto host = std::make_shared<tq::mcp::Host>(ui);
    // attach comes before set_ready and before the listener opens, so the host is in place before
    // any call can arrive.
    ui.attach(host);
    host->set_ready();
    auto place = tq::mcp::ipc::socket_place();
    auto listener = tq::mcp::ipc::Listener::open(*place);
    if (!listener) {
        std::fprintf(stderr, "cannot listen: %s\n", listener.error().c_str());
        return 1;
    }
    {
        // The connector lives only for the four runs and is destroyed before the runtime folder is
        // removed.
        tq::mcp::LocalConnector connector(host, std::move(*listener));
        round_trips();
        concurrent_calls();
        ping_throughput();
        start_times();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
