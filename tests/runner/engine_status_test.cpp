#include <gtest/gtest.h>

#include "runner/engine_fixture.h"
#include "runner/engine_status.h"

namespace tq::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineStatus : public test::EngineFixture {
protected:
    // Registers the status commands before each test, so invoke can reach local_engine_status.
    void SetUp() override { add_status_commands(app, folders, {5s, 3s}); }
};

TEST_F(EngineStatus, NothingInstalled) {
    // An app-managed Lima does not count here: only the search path does.
    auto managed = *folders.app_managed_limactl();
    // An executable app-managed limactl is made so that ignoring it is what's tested; "lima" is
    // still expected to be null.
    fs::create_directories(managed.parent_path());
    test::write_file(managed, "#!/bin/sh\n");
    fs::permissions(managed, fs::perms::owner_all);

    test::ScopedEnv system_only("PATH", "/usr/bin:/bin");
    auto status = invoke("local_engine_status");
    ASSERT_TRUE(status) << status.error();
    // Comparing the whole dump checks key order and the full field set, not just values.
    EXPECT_EQ(status->dump(), std::string(R"({"os":"linux","arch":")") + build_arch() +
                                  R"(","needs_vm":true,"lima":null,"vm":null,"other_engines":[)"
                                  R"({"id":"claude-code","label":"Claude Code","tool":null},{"id":"codex","label":"Codex","tool":null},)"
                                  R"({"id":"cursor","label":"Cursor","tool":null},{"id":"goose","label":"goose","tool":null}]})");
}

TEST_F(EngineStatus, ToolsWithVersionsAndTheAgentsVm) {
    // The list output starts with a non-JSON WARN line and includes a "default" instance; only
    // tessavel-agents is expected as the VM, so the noise and other instances must be skipped.
    tools.add("limactl", R"(
case "$1" in
  --version) echo "limactl version 1.2.0" ;;
  list) echo 'WARN something'; echo '{"name":"default","status":"Running"}'
        echo '{"name":"tessavel-agents","status":"Running","arch":"aarch64","cpus":4,"memory":4294967296,"disk":1}' ;;
esac)");
    // Blank lines come first and the version line is long: "2.0.1 (Claude Code) " is 20
    // characters, plus 60 x's makes the 80 kept in the expectation.
    tools.add("claude", "printf '\\n  \\n  2.0.1 (Claude Code) " + std::string(90, 'x') + "\\nmore\\n'");
    // A codex that never answers is still reported with its path but a null version.
    tools.add("codex", "sleep 30");
    tools.add("goose", "echo 'goose 1.9'");

    auto status = invoke("local_engine_status").value();
    EXPECT_EQ(status["lima"].dump(), Json({{"path", (tools.bin() / "limactl").string()}, {"version", "limactl version 1.2.0"}}).dump());
    // "memory" comes back as "memory_bytes" and "disk" is dropped.
    EXPECT_EQ(status["vm"].dump(),
              R"({"name":"tessavel-agents","status":"Running","arch":"aarch64","cpus":4,"memory_bytes":4294967296})");
    auto engines = status["other_engines"];
    EXPECT_EQ(engines[0]["tool"]["version"], "2.0.1 (Claude Code) " + std::string(60, 'x'));
    EXPECT_EQ(engines[1]["tool"].dump(), Json({{"path", (tools.bin() / "codex").string()}, {"version", nullptr}}).dump());
    EXPECT_EQ(engines[2]["tool"], nullptr);
    EXPECT_EQ(engines[3]["tool"]["version"], "goose 1.9");

    // The list reads the agents VM's own Lima folder without creating it.
    auto list_call = tools.invocations("limactl").at(0);
    EXPECT_EQ(list_call.args, (std::vector<std::string>{"list", "--json"}));
    EXPECT_EQ(list_call.lima_home, lima_home().string());
    // The list call was given the Lima folder path, yet the folder must still not exist
    // afterwards.
    EXPECT_FALSE(fs::exists(lima_home()));
}

} // namespace
} // namespace tq::runner
