// mcp_test_host: the desktop instance's end of the MCP bridge without a window, for tests
// that run the real relay process. It listens at the user's socket place (set
// XDG_RUNTIME_DIR), prints "listening <place>" once it does, and serves until its
// standard input ends. Every `mcp://call` is printed as one JSON line.
//
//   mcp_test_host [--ready-after MS]   the in-app host with a scripted stand-in for the
//                                      web UI (mcp_ready after MS milliseconds; -1: never)
//   mcp_test_host --raw LINE           writes LINE as the answer to every request
//   mcp_test_host --close              reads each request and closes without answering
//   mcp_test_host --client PLACE LINE  connects to PLACE, sends LINE, prints "answer: ..."
//                                      or "error: ..." (to act as another user's process)
//
// The stand-in web UI answers through the real `mcp_result` command. By default the
// answer's text is "<tool> <arguments> from <client name>"; the call's arguments steer it:
//   "answer": {text, isError, imagePng}   answer with exactly these members
//   "answers": N                          send the answer N times
//   "delay_ms": N                         answer after N milliseconds
//   "silent": true                        never answer
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/json.h"
#include "lib/app.h"
#include "mcp/commands.h"
#include "mcp/host.h"
#include "mcp/ipc.h"

namespace {

using namespace std::chrono_literals;

std::mutex output_mutex;

void print_line(const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

tq::lib::Call call(const char* command, tq::Json args) {
    tq::lib::Call out;
    out.command = command;
    out.args = std::move(args);
    return out;
}

class ScriptedUi final : public tq::lib::Events {
public:
    void attach(tq::lib::Commands& commands) { m_commands = &commands; }

    void emit(std::string_view event, const tq::Json& payload) override {
        print_line(tq::dump_json(tq::Json{{"event", std::string(event)}, {"payload", payload}}));
        if (event != tq::mcp::call_event) return;
        const tq::Json& arguments = payload["arguments"];
        auto setting = [&](const char* key) {
            return arguments.is_object() && arguments.contains(key) ? arguments[key] : tq::Json();
        };
        if (setting("silent") == true) return;

        tq::Json answer = setting("answer");
        if (!answer.is_object()) {
            answer = tq::Json::object();
            answer["text"] = payload["tool"].get<std::string>() + " " + tq::dump_json(arguments) + " from " +
                             payload["client"]["name"].get<std::string>();
            answer["isError"] = false;
            answer["imagePng"] = nullptr;
        }
        answer["id"] = payload["id"];
        int times = setting("answers").is_number_integer() ? setting("answers").get<int>() : 1;
        auto delay = std::chrono::milliseconds(setting("delay_ms").is_number_integer() ? setting("delay_ms").get<int>() : 0);
        std::thread([this, answer, times, delay] {
            std::this_thread::sleep_for(delay);
            for (int i = 0; i < times; ++i) {
                m_commands->invoke(call("mcp_result", answer), tq::lib::Reply([](tq::Result<tq::Json> outcome) {
                    if (!outcome) print_line(tq::dump_json(tq::Json{{"mcp_result_error", outcome.error()}}));
                }));
            }
        }).detach();
    }

private:
    tq::lib::Commands* m_commands = nullptr;
};

void wait_for_end_of_input() {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

tq::Result<tq::mcp::ipc::Listener> open_listener() {
    auto place = tq::mcp::ipc::socket_place();
    if (!place) return tq::fail(place.error());
    auto listener = tq::mcp::ipc::Listener::open(*place);
    if (listener) print_line("listening " + *place);
    return listener;
}

int run_scripted(long ready_after_ms) {
    ScriptedUi ui;
    tq::lib::Runtime runtime;
    tq::lib::Commands commands(runtime);
    ui.attach(commands);
    auto host = std::make_shared<tq::mcp::Host>(ui);
    tq::mcp::add_host_commands(commands, host);
    auto listener = open_listener();
    if (!listener) {
        print_line("error: " + listener.error());
        return 1;
    }
    tq::mcp::LocalConnector connector(host, std::move(*listener));
    if (ready_after_ms >= 0) {
        std::thread([&commands, ready_after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ready_after_ms));
            commands.invoke(call("mcp_ready", tq::Json::object()), tq::lib::Reply([](auto) {
                print_line("ready");
            }));
        }).detach();
    }
    wait_for_end_of_input();
    std::fflush(stdout);
    std::_Exit(0);
}

int run_raw(const std::optional<std::string>& answer) {
    auto listener = open_listener();
    if (!listener) {
        print_line("error: " + listener.error());
        return 1;
    }
    std::thread([&listener, answer] {
        for (;;) {
            auto peer = listener->accept();
            if (!peer) return;
            (void)tq::mcp::ipc::read_frame(peer->connection);
            if (!answer) continue; // closes without a word
            std::string line = *answer + "\n";
            (void)peer->connection.write_some(line);
        }
    }).detach();
    wait_for_end_of_input();
    std::fflush(stdout);
    std::_Exit(0);
}

// A plain client that checks nothing itself, so that only the listener's checks decide.
int run_client(const std::string& place, const std::string& line) {
    int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", place.c_str());
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        print_line(std::string("error: ") + std::strerror(errno));
        return 0;
    }
    tq::mcp::ipc::Connection connection(handle);
    std::string bytes = line + "\n";
    (void)connection.write_some(bytes);
    auto answer = tq::mcp::ipc::read_frame(connection);
    print_line(answer ? "answer: " + *answer : "error: " + answer.error());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--ready-after") return run_scripted(std::stol(args[1]));
    if (args.size() == 2 && args[0] == "--raw") return run_raw(args[1]);
    if (args.size() == 1 && args[0] == "--close") return run_raw(std::nullopt);
    if (args.size() == 3 && args[0] == "--client") return run_client(args[1], args[2]);
    if (args.empty()) return run_scripted(0);
    std::fprintf(stderr, "usage: mcp_test_host [--ready-after MS | --raw LINE | --close | --client PLACE LINE]\n");
    return 2;
}
