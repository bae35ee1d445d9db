#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.h"
#include "support/child_program.h"
#include "support/invoke.h"
#include "support/recording_events.h"
#include "support/temp_home.h"
#include "updater/commands.h"
#include "updater/signing_keys.h"

namespace tq::updater {
namespace {

using namespace std::chrono_literals;
using test::SigningKeys;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(UpdaterVersions, OnlyLaterVersionsAreUpdates) {
    EXPECT_TRUE(is_newer("0.1.62", "0.1.61"));
    EXPECT_TRUE(is_newer("v0.2.0", "0.1.61"));
    EXPECT_TRUE(is_newer("0.1.61", "0.1.61-beta.1"));
    EXPECT_TRUE(is_newer("0.1.100", "0.1.99"));
    EXPECT_FALSE(is_newer("0.1.61", "0.1.61"));
    EXPECT_FALSE(is_newer("0.1.60", "0.1.61"));
    EXPECT_FALSE(is_newer("0.1.62-rc.1", "0.1.62"));
    EXPECT_FALSE(is_newer("latest", "0.1.61"));
}

// A release folder served over loopback, the program file an update replaces, and the
// updater's commands pointed at both.
class UpdaterTest : public ::testing::Test {
protected:
    std::filesystem::path folder = test::make_temp_dir();
    std::filesystem::path releases = folder / "releases";
    std::filesystem::path program = folder / "tessavel-quorvan";
    std::unique_ptr<test::ChildProgram> server;
    std::string base_url;
    SigningKeys keys;
    std::string configured_key = keys.configured_public_key();

    lib::Runtime runtime{2};
    lib::Commands commands{runtime};
    test::RecordingEvents events;
    test::FakeShell shell;
    lib::App app{commands, events, shell, runtime};

    void SetUp() override {
        std::filesystem::create_directories(releases);
        write_file(program, "old program");
        chmod(program.c_str(), 0755);
        server = std::make_unique<test::ChildProgram>(
            "/usr/bin/node", std::vector<std::string>{TQ_SOURCE_DIR "/tests/updater/release_server.mjs", releases.string()},
            folder / "server.log");
        ASSERT_TRUE(server->wait_for_output("port ", 20s)) << server->output();
        auto text = server->output();
        base_url = "http://127.0.0.1:" + text.substr(text.find("port ") + 5, text.find('\n') - text.find("port ") - 5);
        register_commands(app, [this] {
            return UpdaterSettings{base_url + "/latest.json?spr=https&sig=test", configured_key, "0.1.61",
                                   platform_target(), program};
        });
    }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all(folder);
    }

    void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
        write_file(releases / "program.bin", bytes);
        Json manifest{{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", Json{{platform_target(), Json{{"signature", base64::encode(signature)},
                                                                  {"url", base_url + "/program.bin"}}}}}};
        write_file(releases / "latest.json", dump_json(manifest));
    }
};

TEST_F(UpdaterTest, ASignedReleaseReplacesTheProgram) {
    const std::string release = "new program";
    publish("0.1.62", release, keys.sign(release));
    auto checked = test::invoke(commands, "updater_check");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "0.1.62");
    EXPECT_EQ((*checked)["current_version"], "0.1.61");

    auto installed = test::invoke(commands, "updater_download_and_install");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program), release);
    struct stat info{};
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, BadSignaturesAndOtherKeysChangeNothing) {
    SigningKeys other;
    const std::string release = "new program";
    struct Case {
        std::string signature;
        std::string error;
    } cases[] = {
        {keys.sign("another program"), "the update's signature does not match the downloaded file"},
        {other.sign(release), "the update is signed with another key than the updater's public key"},
        {"not a signature", "the update's signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        publish("0.1.62", release, c.signature);
        auto installed = test::invoke(commands, "updater_download_and_install");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_file(program), "old program");
    }
    configured_key = "bm90IGEga2V5";
    publish("0.1.62", release, keys.sign(release));
    auto installed = test::invoke(commands, "updater_download_and_install");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the updater's public key is not a minisign public key");
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3) << "no file was left behind";
}

TEST_F(UpdaterTest, NoNewerReleaseAnswersNull) {
    publish("0.1.61", "same", keys.sign("same"));
    EXPECT_EQ(test::invoke(commands, "updater_check").value_or(Json("error")), Json(nullptr));
    EXPECT_EQ(test::invoke(commands, "updater_download_and_install").value_or(Json("error")), Json(nullptr));
    EXPECT_EQ(read_file(program), "old program");
}

} // namespace
} // namespace tq::updater
