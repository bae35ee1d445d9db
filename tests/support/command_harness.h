#pragma once

#include <future>
#include <string>

#include "lib/app.h"
#include "support/recording_events.h"

namespace tq::test {

// A command surface with fake shell and events, for driving a feature's commands the way
// the web UI does: by name, with a JSON argument object.
struct CommandHarness {
    lib::Runtime runtime{2};
    lib::Commands commands{runtime};
    RecordingEvents events;
    FakeShell shell;
    lib::App app{commands, events, shell, runtime};

    // Starts an invocation; the future holds its answer, whatever kind of handler runs it.
    std::future<Result<Json>> start(std::string name, Json args) {
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto future = answered->get_future();
        commands.invoke(lib::Call{.command = std::move(name), .args = std::move(args), .body = {}, .headers = {}},
                        lib::Reply([answered](Result<Json> outcome) { answered->set_value(std::move(outcome)); }));
        return future;
    }

    // Runs one invocation to its answer.
    Result<Json> invoke(std::string name, Json args = Json::object()) { return start(std::move(name), std::move(args)).get(); }
};

} // namespace tq::test
