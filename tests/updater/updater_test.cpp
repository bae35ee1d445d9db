/*
 * Tests the updater end to end. A fixture installs a fake program and library in a temporary
 * folder and serves a manifest and a signed release archive from a loopback server. It drives the
 * registered updater commands through test::invoke. Refusal cases check the exact error text, that
 * the installed folder is unchanged and usually that nothing stays staged for updater_install.
 * Separate tests cover version comparison, TLS verification of the release server and a running
 * program whose file was replaced.
 */
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "lib/program_files.h"
#include "support/command_harness.h"
#include "support/child_program.h"
#include "support/http_server.h"
#include "support/invoke.h"
#include "support/recording_events.h"
#include "support/small_disk.h"
#include "support/temp_home.h"
#include "updater/commands.h"
#include "updater/updater.h"
#include "updater/signing_keys.h"

namespace tq::updater {
namespace {

using namespace std::chrono_literals;
using test::SigningKeys;

// Reads the whole file in binary; a file that can't be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of a folder with its contents ("<folder>" for a folder), to compare
// before and after.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    // Only the top level is read, and std::map orders by name, so two snapshots compare equal
    // whatever the directory order.
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        entries[entry.path().filename().string()] = entry.is_directory() ? "<folder>" : read_file(entry.path());
    }
    return entries;
}

mode_t mode_of(const std::filesystem::path& path) {
    // Masking with 0777 drops the file type and special bits and leaves plain permissions such as
    // 0755.
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(UpdaterVersions, OnlyLaterVersionsAreUpdates) {
    // 0.1.100 beats 0.1.99, so components compare as numbers, not text. A release beats its own
    // pre-release, but a pre-release never beats its release. A leading v is allowed, and a
    // non-version such as latest never counts as newer.
    EXPECT_TRUE(is_newer("0.1.62", "0.1.61"));
    EXPECT_TRUE(is_newer("v0.2.0", "0.1.61"));
    EXPECT_TRUE(is_newer("0.1.61", "0.1.61-beta.1"));
    EXPECT_TRUE(is_newer("0.1.100", "0.1.99"));
    EXPECT_FALSE(is_newer("0.1.61", "0.1.61"));
    EXPECT_FALSE(is_newer("0.1.60", "0.1.61"));
    EXPECT_FALSE(is_newer("0.1.62-rc.1", "0.1.62"));
    EXPECT_FALSE(is_newer("latest", "0.1.61"));
}

// An installed program (executable and window library) in a temporary folder, a
// release folder served over loopback, and the updater's commands pointed at both.
// Release archives are made with the real tar and signed with the real minisign.
class UpdaterTest : public ::testing::Test, protected test::CommandHarness {
protected:
    // Members initialise in declaration order: releases, installed, program and library derive
    // from folder, and configured_key from keys, so this order must stay.
    std::filesystem::path folder = test::make_temp_dir();
    std::filesystem::path releases = folder / "releases";
    std::filesystem::path installed = folder / "installed";
    std::filesystem::path program = installed / lib::program_file_name;
    std::filesystem::path library = installed / lib::window_library_file_name;
    std::unique_ptr<test::ChildProgram> server;
    std::string base_url;
    SigningKeys keys;
    std::string configured_key = keys.configured_public_key();


    void SetUp() override {
        std::filesystem::create_directories(releases);
        std::filesystem::create_directories(installed);
        write_file(program, "old program");
        // The old files get distinct modes so the install test can check that the new files keep
        // them.
        chmod(program.c_str(), 0755);
        write_file(library, "old library");
        chmod(library.c_str(), 0644);
        // The server prints "port N" once it listens. SetUp waits up to 20 s and cuts N from
        // between "port " and the first line feed.
        server = std::make_unique<test::ChildProgram>(
            "/usr/bin/node", std::vector<std::string>{TQ_SOURCE_DIR "/tests/updater/release_server.mjs", releases.string()},
            folder / "server.log");
        ASSERT_TRUE(server->wait_for_output("port ", 20s)) << server->output();
        auto text = server->output();
        base_url = "http://127.0.0.1:" + text.substr(text.find("port ") + 5, text.find('\n') - text.find("port ") - 5);
        // The lambda captures this and builds the settings anew on every command. Later changes to
        // program, library or configured_key therefore reach the next call.
        register_commands(app, [this] {
            return UpdaterSettings{base_url + "/latest.json?spr=https&sig=test", configured_key, "0.1.61",
                                   platform_target(), program, library};
        });
    }
    void TearDown() override {
        // The server is stopped before the folder it serves is removed.
        server.reset();
        std::filesystem::remove_all(folder);
    }

    // Runs `script` with the shell in a fresh folder holding the release's three files
    // ("new program", "new library" and the version file); the script leaves its
    // archive in $OUT.
    std::string make_archive(const std::string& script, const std::string& version_file = "0.1.62\n") {
        // A failing script fails the test through EXPECT but still returns whatever $OUT held,
        // possibly nothing, after the stage folder is removed.
        const auto stage = test::make_temp_dir();
        write_file(stage / lib::program_file_name, "new program");
        write_file(stage / lib::window_library_file_name, "new library");
        write_file(stage / "version", version_file);
        const auto out = stage / "out";
        const std::string command = "cd '" + stage.string() + "' && OUT='" + out.string() + "' && " + script;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::string archive = read_file(out);
        std::filesystem::remove_all(stage);
        return archive;
    }

    std::string good_archive(const std::string& version_file = "0.1.62\n") {
        // Archives the three staged files by bare name, so each entry sits at the archive root.
        return make_archive("tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so version", version_file);
    }

    void publish(const std::string& version, const std::string& archive, const std::string& signature) {
        // The signature goes into the manifest base64-encoded, and url points back at this same
        // server, so check and download both read this folder.
        write_file(releases / "release.tar.gz", archive);
        Json manifest{{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", Json{{platform_target(), Json{{"signature", base64::encode(signature)},
                                                                  {"url", base_url + "/release.tar.gz"}}}}}};
        write_file(releases / "latest.json", dump_json(manifest));
    }

    // The answer is printed only when the command unexpectedly succeeded, to show what went
    // through.
    void expect_refused(const char* command, const std::string& error) {
        auto answer = test::invoke(commands, command);
        ASSERT_FALSE(answer) << command << " answered " << dump_json(*answer);
        EXPECT_EQ(answer.error(), error) << command;
    }

    const std::map<std::string, std::string> old_install{{lib::program_file_name, "old program"},
                                                         {lib::window_library_file_name, "old library"}};
};

TEST_F(UpdaterTest, CheckDownloadAndInstallReplaceBothFiles) {
    expect_refused("updater_install", "no update has been downloaded");

    const std::string archive = good_archive();
    publish("0.1.62", archive, keys.sign(archive));
    auto checked = test::invoke(commands, "updater_check");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "0.1.62");
    EXPECT_EQ((*checked)["current_version"], "0.1.61");
    EXPECT_EQ((*checked)["notes"], "Fixes");

    auto downloaded = test::invoke(commands, "updater_download");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ((*downloaded)["version"], "0.1.62");
    EXPECT_EQ(snapshot(installed), old_install) << "a download writes nothing";
    auto progress = events.named("updater://progress");
    ASSERT_FALSE(progress.empty());
    // The last progress event reports the whole archive: downloaded and total both equal its byte
    // count.
    EXPECT_EQ(progress.back().payload, (Json{{"downloaded", archive.size()}, {"total", archive.size()}}));

    auto done = test::invoke(commands, "updater_install");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["version"], "0.1.62");
    EXPECT_EQ(snapshot(installed), (std::map<std::string, std::string>{{lib::program_file_name, "new program"},
                                                                        {lib::window_library_file_name, "new library"}}));
    // The replaced files keep the modes SetUp gave the old ones. After installing, nothing stays
    // staged, so a second install is refused as before any download.
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(mode_of(library), 0644u);
    expect_refused("updater_install", "no update has been downloaded");
}

TEST_F(UpdaterTest, DownloadAndInstallChecksFirstAndAnswersNullWithoutANewerRelease) {
    const std::string same = good_archive();
    publish("0.1.61", same, keys.sign(same));
    // value_or(Json("error")) turns a failed command into a value that can't equal null. Each line
    // thus checks both success and a null answer when the published version equals the running
    // 0.1.61.
    EXPECT_EQ(test::invoke(commands, "updater_check").value_or(Json("error")), Json(nullptr));
    EXPECT_EQ(test::invoke(commands, "updater_download").value_or(Json("error")), Json(nullptr));
    EXPECT_EQ(test::invoke(commands, "updater_download_and_install").value_or(Json("error")), Json(nullptr));
    EXPECT_EQ(snapshot(installed), old_install);

    const std::string archive = good_archive();
    // Signed in the Legacy format, to show that updater_download_and_install accepts it too.
    publish("0.1.62", archive, keys.sign(archive, SigningKeys::Format::Legacy));
    auto done = test::invoke(commands, "updater_download_and_install");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(program), "new program");
    EXPECT_EQ(read_file(library), "new library");
}

TEST_F(UpdaterTest, BadSignaturesAndOtherKeysChangeNothingAndStageNothing) {
    SigningKeys other;
    const std::string archive = good_archive();
    struct Case {
        std::string signature;
        std::string error;
    } cases[] = {
        {keys.sign(archive + "changed"), "the update's signature does not match the downloaded file"},
        {other.sign(archive), "the update is signed with another key than the updater's public key"},
        {"not a signature", "the update's signature is not a minisign signature"},
    };
    // Each case first stages a good download, then republishes with a bad signature. The refused
    // download must drop the staged one, as the updater_install refusal that follows shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A good download first, so that a refused one is seen to drop it.
        publish("0.1.62", archive, keys.sign(archive));
        ASSERT_TRUE(test::invoke(commands, "updater_download"));
        publish("0.1.62", archive, c.signature);
        // updater_check still succeeds with a bad signature; the signature only matters once the
        // archive is downloaded.
        ASSERT_TRUE(test::invoke(commands, "updater_check"));
        expect_refused("updater_download", c.error);
        expect_refused("updater_install", "no update has been downloaded");
        expect_refused("updater_download_and_install", c.error);
        EXPECT_EQ(snapshot(installed), old_install);
    }
    // With a configured key that isn't a minisign public key, even a properly signed release is
    // refused.
    configured_key = "bm90IGEga2V5";
    publish("0.1.62", archive, keys.sign(archive));
    expect_refused("updater_download_and_install", "the updater's public key is not a minisign public key");
    EXPECT_EQ(snapshot(installed), old_install);
}

TEST_F(UpdaterTest, ArchivesWithAnythingButTheThreeFilesAreRefused) {
    struct Case {
        std::string script;
        std::string error;
    } cases[] = {
        {"echo x > notes.txt && tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so notes.txt",
         "the update archive holds an unexpected entry: notes.txt"},
        {"tar -czf \"$OUT\" ./tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive holds an unexpected entry: ./tessavel-quorvan"},
        {"tar -czPf \"$OUT\" --transform 's,^tess,../tess,' tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive holds an unexpected entry: ../tessavel-quorvan"},
        {"tar -czPf \"$OUT\" --transform 's,^,/,' tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive holds an unexpected entry: /tessavel-quorvan"},
        {"ln -sf tessavel-quorvan libtessavel-quorvan-app.so && tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive's entry libtessavel-quorvan-app.so is not a regular file"},
        {"ln -f tessavel-quorvan libtessavel-quorvan-app.so && tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive's entry libtessavel-quorvan-app.so is not a regular file"},
        {"rm libtessavel-quorvan-app.so && mkdir libtessavel-quorvan-app.so && tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so",
         "the update archive holds an unexpected entry: libtessavel-quorvan-app.so/"},
        {"tar -cf a.tar tessavel-quorvan libtessavel-quorvan-app.so && tar -rf a.tar tessavel-quorvan && gzip -c a.tar > \"$OUT\"",
         "the update archive holds tessavel-quorvan more than once"},
        {"tar -czf \"$OUT\" tessavel-quorvan version", "the update archive does not hold libtessavel-quorvan-app.so"},
        {"tar -czf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so", "the update archive does not hold version"},
        {"tar -cf \"$OUT\" tessavel-quorvan libtessavel-quorvan-app.so", "the update is not a gzip-compressed tar archive"},
        {"printf 'new program' > \"$OUT\"", "the update is not a gzip-compressed tar archive"},
    };
    // The cases cover an extra file, "./" and "../" prefixes, an absolute path (-P keeps it), a
    // symlink, a hard link (tar stores the second name as a link), a directory, a duplicate entry
    // appended with -r, missing files, an uncompressed tar and plain bytes. Each must be refused
    // before anything is written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string archive = make_archive(c.script);
        publish("0.1.62", archive, keys.sign(archive));
        expect_refused("updater_download_and_install", c.error);
        expect_refused("updater_install", "no update has been downloaded");
        EXPECT_EQ(snapshot(installed), old_install);
    }
}

// The manifest is not signed; only the version inside the signed archive decides. A
// manifest that announces an older signed release as new is refused, whatever it says.
TEST_F(UpdaterTest, ArchivesSignedForAnOlderOrAnotherVersionAreRefused) {
    struct Case {
        std::string manifest_version;
        std::string version_file;
        std::string error;
    } cases[] = {
        {"0.1.62", "0.1.60\n", "the update archive is signed as version 0.1.60, which is not newer than the running version 0.1.61"},
        {"0.1.62", "0.1.61", "the update archive is signed as version 0.1.61, which is not newer than the running version 0.1.61"},
        {"0.1.62", "0.1.61-rc.1\n", "the update archive is signed as version 0.1.61-rc.1, which is not newer than the running version 0.1.61"},
        {"0.1.62", "0.1.63\n", "the update archive is signed as version 0.1.63, not as the announced version 0.1.62"},
        {"9.0.0", "0.1.62\n", "the update archive is signed as version 0.1.62, not as the announced version 9.0.0"},
        {"0.1.62", "latest\n", "the update archive's version file does not hold a version"},
        {"0.1.62", "0.1.62\n0.1.63\n", "the update archive's version file does not hold a version"},
        {"0.1.62", "\n", "the update archive's version file does not hold a version"},
        {"0.1.62", std::string(100, '1'), "the update archive's version file does not hold a version"},
    };
    // The version file must hold a single version that is newer than the running 0.1.61 and equal
    // to the announced one. The newer check comes first: manifest 0.1.62 with file 0.1.60 fails
    // there rather than on the announced-version check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version_file);
        const std::string archive = good_archive(c.version_file);
        publish(c.manifest_version, archive, keys.sign(archive));
        expect_refused("updater_download_and_install", c.error);
        expect_refused("updater_install", "no update has been downloaded");
        EXPECT_EQ(snapshot(installed), old_install);
    }
    // The same release with a version a line feed may follow, and a leading "v", is
    // taken.
    const std::string archive = good_archive("v0.1.62");
    publish("0.1.62", archive, keys.sign(archive));
    ASSERT_TRUE(test::invoke(commands, "updater_download_and_install"));
    EXPECT_EQ(read_file(program), "new program");
}

// An installation the system's package manager keeps is left to it: the status says so,
// and neither a download nor an installation starts there.
TEST_F(UpdaterTest, ASystemInstalledProgramIsLeftToThePackageManager) {
    // The test's install lives in a temporary folder the test can write, so it isn't
    // system-managed.
    auto status = test::invoke(commands, "updater_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (Json{{"current_version", "0.1.61"}, {"system_managed", false}}));

    const std::string archive = good_archive();
    publish("0.1.62", archive, keys.sign(archive));
    // Downloads while still pointing at the writable install, so the later install refusals aren't
    // merely for lack of a download.
    ASSERT_TRUE(test::invoke(commands, "updater_download"));
    const auto own_program = program;
    const auto own_library = library;
    // program and library are the fixture members the settings lambda reads. Reassigning them
    // points the updater at a system folder without touching any file there.
    for (const auto* place : {"/usr/lib/tessavel-quorvan", "/usr/bin"}) {
        program = std::filesystem::path(place) / lib::program_file_name;
        library = std::filesystem::path(place) / lib::window_library_file_name;
        EXPECT_EQ(test::invoke(commands, "updater_status").value_or(Json())["system_managed"], true) << place;
        expect_refused("updater_download", system_managed_text);
        expect_refused("updater_install", system_managed_text);
    }
    program = own_program;
    library = own_library;
    // A folder the person cannot write (root can write every folder).
    if (geteuid() != 0) {
        chmod(installed.c_str(), 0555);
        EXPECT_EQ(test::invoke(commands, "updater_status").value_or(Json())["system_managed"], true);
        expect_refused("updater_install", system_managed_text);
        chmod(installed.c_str(), 0755);
    }
    EXPECT_EQ(snapshot(installed), old_install);
}

// The program's place taken by a folder makes the second rename fail after the library
// was already replaced: the old library must come back.
TEST_F(UpdaterTest, AFailedProgramRenamePutsTheOldLibraryBack) {
    std::filesystem::remove(program);
    std::filesystem::create_directories(program / "busy");
    const std::string archive = good_archive();
    publish("0.1.62", archive, keys.sign(archive));
    ASSERT_TRUE(test::invoke(commands, "updater_download"));
    // The error carries the target path and the system's reason text for renaming onto a folder.
    expect_refused("updater_install", "could not install the update at " + program.string() + ": Is a directory");
    EXPECT_EQ(snapshot(installed), (std::map<std::string, std::string>{{lib::program_file_name, "<folder>"},
                                                                        {lib::window_library_file_name, "old library"}}));
}

// A full disk under the installed program: the install fails with the system's reason,
// the old files stay and no new file is left beside them.
TEST_F(UpdaterTest, AFullDiskLeavesTheInstalledProgramAsItWas) {
    test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << test::SmallDisk::cannot_mount;
    std::filesystem::remove_all(installed);
    // installed becomes a symlink into the tmpfs, so the unchanged program and library paths now
    // lead onto the small disk.
    std::filesystem::create_directory_symlink(disk.path(), installed);
    write_file(program, "old program");
    write_file(library, "old library");
    const std::string archive = good_archive();
    publish("0.1.62", archive, keys.sign(archive));
    ASSERT_TRUE(test::invoke(commands, "updater_download"));
    // The disk is filled only after the download succeeded, so the install step meets the full
    // disk. The library path in the error shows it is written first.
    disk.fill();
    expect_refused("updater_install", "could not install the update at " + library.string() + ": No space left on device");
    auto after = snapshot(disk.path());
    // The filler file belongs to SmallDisk, not to the updater, so it is dropped before comparing.
    after.erase(".filler");
    EXPECT_EQ(after, old_install);
    // Removes only the symlink; SmallDisk's destructor then unmounts and deletes its own folder.
    std::filesystem::remove(installed);
}

// The release server is reached over verified TLS only: a manifest from a server whose
// certificate does not check out is never read.
TEST(UpdaterTls, RefusesReleaseServersItCannotVerify) {
    // A single client trusts only authority. Each case serves a manifest under a different
    // certificate, and every case except trusted must fail with the TLS library's own reason after
    // the common prefix.
    const auto folder = test::make_temp_dir();
    const auto authority = test::make_test_authority(folder, "authority");
    const auto other = test::make_test_authority(folder, "other");
    http::HttpClient::Options trusting;
    trusting.authority_file = authority.certificate.string();
    http::HttpClient client(trusting);
    const std::string prefix = "could not check for updates: the request failed: ";
    struct Case {
        const char* name;
        test::TestCertificate certificate;
        std::string error;
    };
    const Case cases[] = {
        {"another authority", test::issue_test_certificate(other, folder, "foreign", "IP:127.0.0.1"),
         prefix + "SSL certificate problem: unable to get local issuer certificate"},
        {"expired", test::issue_test_certificate(authority, folder, "expired", "IP:127.0.0.1", test::Validity::Expired),
         prefix + "SSL certificate problem: certificate has expired"},
        {"another host", test::issue_test_certificate(authority, folder, "elsewhere", "DNS:elsewhere.test"),
         prefix + "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"trusted", test::issue_test_certificate(authority, folder, "trusted", "IP:127.0.0.1"), ""},
    };
    for (const auto& c : cases) {
        test::HttpServer server(
            [](const test::HttpExchange&) {
                return test::HttpAnswer{.status = 200, .body = R"({"version":"0.1.60","platforms":{}})"};
            },
            c.certificate);
        // The served manifest announces 0.1.60, older than the running 0.1.61, so the trusted case
        // succeeds with an empty optional: no update.
        UpdaterSettings settings{server.base_url() + "/latest.json", "", "0.1.61", platform_target(), folder, folder};
        auto checked = check_for_update(settings, client);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error();
            EXPECT_FALSE(checked->has_value()) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
    std::filesystem::remove_all(folder);
}

// A program whose file an update replaced while it runs still names that file (for a
// restart, the autostart entry, AI tools' settings) and not the kernel's "(deleted)"
// name of the file it was started from.
TEST(UpdatedProgram, StillNamesItsOwnFile) {
    // qinvoke is copied so the test can replace its file without touching the build folder.
    const auto folder = test::make_temp_dir();
    const auto program = folder / "qinvoke";
    std::filesystem::copy_file(test::built_program("qinvoke"), program);
    const auto input = folder / "input";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    // The shell execs the copy with standard input from a FIFO, so the program keeps reading until
    // the writer closes. Opening the writer end blocks until the program has opened the FIFO for
    // reading.
    test::ChildProgram running("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", program.string(), input.string()},
                               folder / "output");
    const int writer = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Collects every output line that parses as a JSON object and ignores any other output.
    auto answers = [&] {
        std::vector<Json> lines;
        std::istringstream output(running.output());
        for (std::string line; std::getline(output, line);) {
            if (auto parsed = parse_json(line); parsed && parsed->is_object()) lines.push_back(*parsed);
        }
        return lines;
    };
    // Sends one mcp_executable request, then waits up to 20 s until at least count answers have
    // arrived.
    auto ask = [&](std::size_t count) {
        const std::string line = "{\"cmd\":\"mcp_executable\"}\n";
        EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return test::eventually([&] { return answers().size() >= count; }, 20s);
    };
    ASSERT_TRUE(ask(1)) << running.output();
    // Copying and then renaming over the path replaces the file the running process was started
    // from, the same way an install swaps files.
    std::filesystem::copy_file(program, folder / "new program");
    std::filesystem::rename(folder / "new program", program);
    ASSERT_TRUE(ask(2)) << running.output();
    ::close(writer);
    // Closing the writer gives the program end of input, and it must then exit with status 0.
    EXPECT_EQ(running.wait(20s), 0);
    // Both answers, before and after the swap, must be the copy's own path.
    for (const auto& answer : answers()) EXPECT_EQ(answer, (Json{{"ok", program.string()}}));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tq::updater
