#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "lib/app.h"
#include "runner/lima_runner.h"
#include "support/invoke.h"
#include "support/recording_events.h"
#include "support/stand_in_tools.h"
#include "support/temp_home.h"

namespace tq::test {

// A command table with the local engine's commands, a temporary home and profile, and
// stand-in tools first on PATH.
class EngineFixture : public ::testing::Test {
protected:
    TempHome home;
    StandInTools tools;
    ScopedEnv path{"PATH", tools.bin().string() + ":/usr/bin:/bin"};
    RecordingEvents events;
    FakeShell shell;
    lib::Runtime runtime{2};
    lib::Commands commands{runtime};
    lib::App app{commands, events, shell, runtime};
    runner::LimaFolders folders{home.path() / "profile", home.path() / ".config" / "dev.tessavel.quorvan"};
    std::shared_ptr<const runner::LimaRunner> runner =
        std::make_shared<const runner::LimaRunner>(folders, events);

    [[nodiscard]] std::filesystem::path lima_home() const { return *folders.lima_folder(); }
    [[nodiscard]] std::filesystem::path data(const std::string& name) const { return home.path() / name; }

    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return test::invoke(commands, std::move(name), std::move(args));
    }

    // The argument vectors `limactl` was run with, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> limactl_calls() const {
        std::vector<std::vector<std::string>> calls;
        for (const auto& call : tools.invocations("limactl")) calls.push_back(call.args);
        return calls;
    }

    // The progress events as "op: line".
    [[nodiscard]] std::vector<std::string> progress() const {
        std::vector<std::string> lines;
        for (const auto& event : events.named("lima://progress")) {
            lines.push_back(event.payload["op"].get<std::string>() + ": " + event.payload["line"].get<std::string>());
        }
        return lines;
    }
};

} // namespace tq::test
