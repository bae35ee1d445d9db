/*
 * Tests the Lima VM commands against a shell script installed as limactl, whose calls the fixture
 * records. The script prints a version and answers list from a file in the test home. For any
 * other operation it writes one log-formatted line to standard error, plus a blank line and "<op>
 * done" to standard output, then exits with the status in an exit-<op> file, or 0 if there is
 * none. Each test writes those files, invokes a command by name, and checks the result, the
 * recorded command lines and the progress lines.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "runner/agents_vm.h"
#include "runner/engine_fixture.h"

namespace tq::runner {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// One list line for the agents VM: 8589934592 bytes is 8 GiB of memory and 107374182400 bytes is
// 100 GiB of disk.
const std::string agents_line =
    R"({"name":"tessavel-agents","status":"Stopped","arch":"x86_64","cpus":4,"memory":8589934592,"disk":107374182400,"vmType":"qemu"})";

class LimaCommands : public test::EngineFixture {
protected:
    void SetUp() override {
        add_vm_commands(app, runner);
        // The list answer and each operation's exit status come from files the test writes.
        tools.add("limactl", "d='" + home.path().string() + "'\n" + R"(
case "$1" in
  --version) echo "limactl version 1.2.0" ;;
  list) cat "$d/list.jsonl" 2>/dev/null ;;
  *) echo "time=\"t\" level=info msg=\"$1 step\"" >&2; echo "   "; echo "$1 done"
     exit $(cat "$d/exit-$1" 2>/dev/null || echo 0) ;;
esac)");
    }
    void list(const std::string& lines) { test::write_file(data("list.jsonl"), lines); }
    // Makes the named operation exit with status 1 on this and every later run.
    void fail_op(const std::string& op) { test::write_file(data("exit-" + op), "1"); }
};

TEST_F(LimaCommands, InfoWithoutLimaStillReportsTheLimaFolder) {
    // With PATH limited to system folders, limactl is not found, yet lima_info succeeds, reports
    // nulls and still creates the Lima folder.
    test::ScopedEnv no_tools("PATH", "/usr/bin:/bin");
    auto info = invoke("lima_info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->dump(), Json({{"limactl", nullptr},
                                  {"version", nullptr},
                                  {"app_managed", false},
                                  {"lima_home", lima_home().string()},
                                  {"vm", nullptr}})
                                .dump());
    EXPECT_TRUE(fs::is_directory(lima_home()));
}

TEST_F(LimaCommands, InfoReadsTheAgentsVmPastOtherLines) {
    // The list answer starts with a non-JSON line, a JSON array and another VM; only the line
    // named for the agents VM is read.
    list("not json\n[1,2]\n{\"name\":\"default\",\"status\":\"Running\"}\n" + agents_line + "\n");
    fs::create_directories(lima_home() / "tessavel-agents");
    // A 64 KiB disk file makes the measured size at least 65536 bytes; the size comes in whole
    // KiB, so it is a multiple of 1024.
    test::write_file(lima_home() / "tessavel-agents" / "diffdisk", std::string(64 * 1024, 'd'));

    auto info = invoke("lima_info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["limactl"], (tools.bin() / "limactl").string());
    EXPECT_EQ((*info)["version"], "limactl version 1.2.0");
    auto vm = (*info)["vm"];
    auto used = vm["used_bytes"].get<std::uint64_t>();
    EXPECT_GE(used, 64u * 1024);
    EXPECT_EQ(used % 1024, 0u);
    EXPECT_EQ(vm.dump(), Json({{"status", "Stopped"},
                               {"arch", "x86_64"},
                               {"cpus", 4},
                               {"memory_bytes", 8589934592ull},
                               {"disk_bytes", 107374182400ull},
                               {"used_bytes", used},
                               {"vm_type", "qemu"}})
                             .dump());
    EXPECT_EQ(limactl_calls(), (Calls{{"--version"}, {"list", "--json"}}));

    // Odd field values read as unknown; an instance folder du cannot measure has no size.
    fs::remove_all(lima_home() / "tessavel-agents");
    // A status that is not a string reads as Unknown, and a negative, fractional or text number
    // becomes null.
    list(R"({"name":"tessavel-agents","status":3,"cpus":-1,"memory":1.5,"disk":"big"})");
    vm = invoke("lima_info").value()["vm"];
    EXPECT_EQ(vm.dump(), R"({"status":"Unknown","arch":null,"cpus":null,"memory_bytes":null,"disk_bytes":null,"used_bytes":null,"vm_type":null})");
}

TEST_F(LimaCommands, CreateChecksLimitsBeforeAnythingRuns) {
    const std::string limits = "Choose 1–32 CPUs, 2–64 GB memory and 20–500 GB disk.";
    // Each tuple puts one value just outside a range, such as 0 or 33 CPUs, and every one gets the
    // same message before limactl runs at all.
    for (auto [cpus, memory, disk] : {std::tuple{0, 8, 100}, {33, 8, 100}, {4, 1, 100}, {4, 65, 100}, {4, 8, 19}, {4, 8, 501}}) {
        EXPECT_EQ(invoke("lima_create", {{"cpus", cpus}, {"memoryGib", memory}, {"diskGib", disk}}).error(), limits);
    }
    EXPECT_TRUE(limactl_calls().empty());

    // The upper bounds are accepted; create first lists to check that the VM does not exist, then
    // creates it and starts it.
    EXPECT_TRUE(invoke("lima_create", {{"cpus", 32}, {"memoryGib", 64}, {"diskGib", 500}}));
    EXPECT_EQ(limactl_calls(), (Calls{{"list", "--json"},
                                      {"create", "--name=tessavel-agents", "--cpus=32", "--memory=64", "--disk=500",
                                       "--mount-none", "--tty=false", "template:ubuntu-25.10"},
                                      {"start", "tessavel-agents", "--tty=false"}}));
    auto lines = progress();
    // Each operation's stderr log line is tidied to its msg text and the blank line is dropped;
    // sorting removes the unfixed order between the two streams.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"create: create done", "create: create step", "start: start done",
                                               "start: start step"}));
}

TEST_F(LimaCommands, CreateRefusesAnExistingVmAndStopsAtAFailedCreate) {
    list(agents_line);
    EXPECT_EQ(invoke("lima_create", {{"cpus", 1}, {"memoryGib", 2}, {"diskGib", 20}}).error(), "The agents VM already exists.");
    EXPECT_EQ(limactl_calls().size(), 1u);

    list("");
    fail_op("create");
    auto failed = invoke("lima_create", {{"cpus", 1}, {"memoryGib", 2}, {"diskGib", 20}});
    ASSERT_FALSE(failed);
    // A failed create returns the operation's output lines, from either stream in either order,
    // and nothing runs after it.
    EXPECT_TRUE(failed.error() == "create step\ncreate done" || failed.error() == "create done\ncreate step") << failed.error();
    EXPECT_EQ(limactl_calls().back()[0], "create");
}

TEST_F(LimaCommands, StartStopDeleteRunTheirCommandLines) {
    for (const char* command : {"lima_start", "lima_stop", "lima_delete"}) EXPECT_TRUE(invoke(command)) << command;
    EXPECT_EQ(limactl_calls(), (Calls{{"start", "tessavel-agents", "--tty=false"},
                                      {"stop", "tessavel-agents"},
                                      {"delete", "--force", "tessavel-agents"}}));
    // Each operation gives two progress events: its tidied log line and its done line.
    EXPECT_EQ(events.named("lima://progress").size(), 6u);
    auto delete_events = events.named("lima://progress");
    EXPECT_TRUE(std::ranges::any_of(delete_events, [](const auto& event) {
        return event.payload.dump() == R"({"op":"delete","line":"delete done"})";
    }));
    EXPECT_EQ(invoke("lima_install").error(), "Installing Lima from the app is only supported on macOS for now.");
}

TEST_F(LimaCommands, SetResourcesNeedsAStoppedVmAndNeverShrinksTheDisk) {
    const Json resize = {{"cpus", 2}, {"memoryGib", 4}, {"diskGib", nullptr}};
    EXPECT_EQ(invoke("lima_set_resources", resize).error(), "The agents VM doesn't exist.");
    // A running VM and one whose status is null are both refused.
    for (const char* status : {R"("Running")", "null"}) {
        list(std::string(R"({"name":"tessavel-agents","status":)") + status + "}");
        EXPECT_EQ(invoke("lima_set_resources", resize).error(), "Stop the VM before changing its resources.");
    }

    list(agents_line);  // 100 GiB disk
    EXPECT_EQ(invoke("lima_set_resources", {{"cpus", 2}, {"memoryGib", 4}, {"diskGib", 99}}).error(),
              "A VM disk can grow but not shrink.");
    // A disk equal to the current 100 GiB passes and is still given as --disk.
    EXPECT_TRUE(invoke("lima_set_resources", {{"cpus", 2}, {"memoryGib", 4}, {"diskGib", 100}}));
    // A null disk size leaves --disk out of the edit.
    EXPECT_TRUE(invoke("lima_set_resources", resize));
    // Values outside create's ranges are passed through, and a missing disk size acts like null.
    EXPECT_TRUE(invoke("lima_set_resources", {{"cpus", 0}, {"memoryGib", 999}}));
    auto calls = limactl_calls();
    std::erase_if(calls, [](const auto& call) { return call[0] == "list"; });
    EXPECT_EQ(calls, (Calls{{"edit", "tessavel-agents", "--cpus=2", "--memory=4", "--tty=false", "--disk=100"},
                            {"edit", "tessavel-agents", "--cpus=2", "--memory=4", "--tty=false"},
                            {"edit", "tessavel-agents", "--cpus=0", "--memory=999", "--tty=false"}}));
    EXPECT_EQ(events.named("lima://progress").front().payload["op"], "edit");
}

TEST_F(LimaCommands, ArgumentsAreUnsigned32BitNumbers) {
    EXPECT_EQ(invoke("lima_create", {{"cpus", "4"}, {"memoryGib", 8}, {"diskGib", 100}}).error(),
              "invalid args `cpus` for command `lima_create`: invalid type: a string, expected an unsigned integer");
    // 4294967296 is 2^32, one more than the largest u32.
    EXPECT_EQ(invoke("lima_set_resources", {{"cpus", 1}, {"memoryGib", 4294967296ull}}).error(),
              "invalid args `memoryGib` for command `lima_set_resources`: invalid value: integer `4294967296`, expected u32");
    EXPECT_TRUE(limactl_calls().empty());
}

TEST_F(LimaCommands, LogsKeepTheLastTidiedLines) {
    // Without a log file the result is empty rather than an error.
    EXPECT_EQ(invoke("lima_logs").value(), "");
    fs::create_directories(lima_home() / "tessavel-agents");
    std::ofstream log(lima_home() / "tessavel-agents" / "ha.stderr.log");
    // Every log line is followed by a whitespace-only line, which the tidied output drops.
    for (int i = 1; i <= 5000; ++i) log << "time=\"t\" level=info msg=\"line " << i << "\"\n   \n";
    log.close();

    auto last = [&](int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i) text += (text.empty() ? "" : "\n") + ("line " + std::to_string(i));
        return text;
    };
    // Asking for 5000 lines returns only the last 2000, the default is the last 200, and 0 returns
    // nothing.
    EXPECT_EQ(invoke("lima_logs", {{"lines", 5000}}).value(), last(3001, 5000));
    EXPECT_EQ(invoke("lima_logs").value(), last(4801, 5000));
    EXPECT_EQ(invoke("lima_logs", {{"lines", 3}}).value(), last(4998, 5000));
    EXPECT_EQ(invoke("lima_logs", {{"lines", 0}}).value(), "");
    // The log is read from the instance folder directly; limactl is not called.
    EXPECT_TRUE(limactl_calls().empty());
}

} // namespace
} // namespace tq::runner
