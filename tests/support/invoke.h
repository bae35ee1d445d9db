#pragma once

#include <future>
#include <string>

#include "lib/commands.h"

namespace tq::test {

// Runs one invocation to its answer, whatever kind of handler serves it.
inline Result<Json> invoke(const lib::Commands& commands, lib::Call call) {
    std::promise<Result<Json>> answered;
    auto future = answered.get_future();
    commands.invoke(std::move(call),
                    lib::Reply([&answered](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
    return future.get();
}

inline Result<Json> invoke(const lib::Commands& commands, std::string name, Json args = Json::object()) {
    lib::Call call;
    call.command = std::move(name);
    call.args = std::move(args);
    return invoke(commands, std::move(call));
}

} // namespace tq::test
