/*
 * Tests the runner broker commands against a shell script installed as limactl. Every script the
 * broker runs in the VM arrives as the eighth argument of a limactl shell call. The installed
 * script matches that argument by its start to a step name and prints out-<step>, or, when
 * exit-<step> exists, prints err-<step> to standard error and exits with that status. Tests set
 * these files, invoke a command, then check the ordered scripts and their standard input, and
 * check that the API key and the registry token appear in no argument, log or kept file.
 */
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/broker.h"
#include "core/log.h"
#include "runner/engine_fixture.h"
#include "support/secrets.h"
#include "support/stand_in_tools.h"
#include "support/temp_home.h"

namespace tq::runner {
namespace {

namespace fs = std::filesystem;
using Scripts = std::vector<std::string>;

const std::string digest = "sha256:" + std::string(32, 'a') + std::string(32, '0');
const std::string running_vm = R"({"name":"tessavel-agents","status":"Running"})";
const std::string secret_key = "key-8c1f-SECRET-api";
const std::string secret_token = "tok-77e2-SECRET-registry";

class BrokerCommands : public test::EngineFixture {
protected:
    void SetUp() override {
        add_broker_commands(app, runner);
        // Every test starts with a running agents VM in the list answer.
        list(running_vm);
        // The VM answers each script from files the test writes; the archive given to
        // `nerdctl load` is its own load output.
        tools.add("limactl", "d='" + home.path().string() + "'\n" + R"(
answer() { [ -f "$d/exit-$1" ] && { cat "$d/err-$1" >&2 2>/dev/null; exit $(cat "$d/exit-$1"); }; cat "$d/out-$1" 2>/dev/null; true; }
[ "$1" = list ] && { cat "$d/list.jsonl"; exit 0; }
case "$8" in
  "nerdctl image inspect"*) answer describe ;;
  "set -e; umask 077"*) answer key ;;
  "nerdctl volume inspect"*) answer volume ;;
  "nerdctl rm -f"*) answer remove ;;
  "nerdctl run -d"*) answer run ;;
  "nerdctl stop"*) answer stop ;;
  "nerdctl logs"*) echo "log line" ;;
  "nerdctl inspect"*) answer state ;;
  "nerdctl exec"*) answer identity ;;
  "nerdctl login"*) answer login ;;
  "nerdctl pull"*) echo "pulling layer 1/2"; echo "  "; echo "time=\"t\" level=info msg=\"done\"" >&2; answer pull ;;
  "nerdctl logout"*) answer logout ;;
  "nerdctl load") cat "$STDIN_FILE"; answer load ;;
  "nerdctl tag"*) answer tag ;;
esac)");
    }
    void list(const std::string& lines) { test::write_file(data("list.jsonl"), lines); }
    void answer(const std::string& step, const std::string& output) { test::write_file(data("out-" + step), output); }
    // Makes a step exit with status 1 and write the given text to standard error until the files
    // are removed.
    void fail_step(const std::string& step, const std::string& error) {
        test::write_file(data("exit-" + step), "1");
        test::write_file(data("err-" + step), error);
    }
    // Makes the describe step report the image with its digest and the arm64 architecture.
    void image_present() { answer("describe", "[\"tessavel.azurecr.io/quorvan/coding@" + digest + "\"] arm64\n"); }

    // The scripts run in the VM, in order.
    Scripts scripts() const {
        Scripts found;
        for (const auto& call : limactl_calls()) {
            // Shell calls are the ones with exactly eight arguments (shell --workdir / <vm> --
            // bash -c <script>), so the script is the last argument; list calls have fewer.
            if (call.size() == 8) found.push_back(call[7]);
        }
        return found;
    }
    // Returns the standard input of the first script that starts with the given text, or <not run>
    // when none did.
    std::string input_of(const std::string& script_start) const {
        for (const auto& call : tools.invocations("limactl")) {
            if (call.args.size() == 8 && call.args[7].starts_with(script_start)) return call.input;
        }
        return "<not run>";
    }
};

const std::string describe_script =
    "nerdctl image inspect tessavel/coding-runner:current --format '{{json .RepoDigests}} {{.Architecture}}' 2>/dev/null";
// umask 077 and rm -f before cat make each start write a new file from standard input. chmod 711
// then lets others enter the folder without listing it, and 444 lets them read the key. set -e
// stops at the first failing step.
const std::string key_script =
    "set -e; umask 077; mkdir -p /dev/shm/tessavel-runner; rm -f /dev/shm/tessavel-runner/api-key; cat > "
    "/dev/shm/tessavel-runner/api-key; chmod 711 /dev/shm/tessavel-runner; chmod 444 /dev/shm/tessavel-runner/api-key";

// Runs the key script with bash as a user other than root (as the VM's user is), the
// key on its standard input; the script's exit status.
int run_key_script(const fs::path& folder, const std::string& key) {
    const fs::path input = folder.parent_path() / "key-input";
    test::write_file(input, key);
    // As root, setpriv drops to user and group 65534 so that permission checks apply as they would
    // to an unprivileged user.
    std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    std::string script = api_key_script(folder.string());
    // The script is placed in single quotes, which works because it contains none itself. Its
    // status is decoded with WIFEXITED, and -1 means it did not exit normally.
    std::string command = as_user + "bash -c '" + script + "' < " + input.string() + " 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ApiKeyScript, ReplacesTheKeyOnEveryStartAndFailsWithAnyStep) {
    fs::path root = test::make_temp_dir("tq-key-");
    // A world-writable folder with the sticky bit lets the unprivileged user create its folder
    // inside.
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    fs::path folder = root / "secret";
    ASSERT_EQ(run_key_script(folder, "first-key"), 0);
    EXPECT_EQ(test::read_file(folder / "api-key"), "first-key");
    EXPECT_EQ(fs::status(folder / "api-key").permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The key file is read-only, so the second run succeeds only because the script removes the
    // file before writing.
    ASSERT_EQ(run_key_script(folder, "second-key"), 0);
    EXPECT_EQ(test::read_file(folder / "api-key"), "second-key") << "the second start kept the old key";

    // A folder the user cannot make fails the script rather than ending in success.
    fs::create_directories(root / "locked");
    // The script's user cannot write into the locked folder, so mkdir -p fails and set -e ends the
    // script with a failure.
    fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_NE(run_key_script(root / "locked" / "secret", "third-key"), 0);
    fs::remove_all(root);
}

TEST(ImageDescription, ParsesDigestAndArchitecture) {
    auto image = parse_image_description("[\"tessavel.azurecr.io/quorvan/coding@" + digest + "\"] arm64\n");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->digest, digest);
    EXPECT_EQ(image->arch, "arm64");
    image = parse_image_description("[\"a@sha256:abc\",\"b@sha256:def\"] ");
    EXPECT_EQ(image->digest, "sha256:abc\",\"b@");
    EXPECT_EQ(image->arch, "[\"a@sha256:abc\",\"b@sha256:def\"]");
    EXPECT_FALSE(parse_image_description("[] amd64"));
}

TEST(LoadedReference, PrefersATaggedName) {
    struct Case {
        const char* output;
        std::optional<std::string> expected;
    } cases[] = {
        {"Loaded image: repo/app@sha256:abc\nLoaded image: repo/app:1.2  \r\n", "repo/app:1.2"},
        {"unpacking...\nLoaded image: overlayfs/import:2026-01-01\n", "overlayfs/import:2026-01-01"},
        {"Loaded image: host:5000/app\nLoaded image: x/import:y\n", "host:5000/app"},
        {"nothing loaded\n", std::nullopt},
    };
    // The tagged name is chosen over a digest reference even when it comes later, trailing spaces
    // and the carriage return are trimmed, and output without a Loaded image line gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(loaded_reference(c.output), c.expected) << c.output;
}

TEST_F(BrokerCommands, StartWritesTheKeyThroughStandardInputAndRunsTheContainer) {
    const fs::path log_folder = data("logs");
    log::init(log_folder);
    image_present();
    // The token carries leading spaces and a line feed; the key script's input shows it trimmed.
    auto started = invoke("broker_start", {{"token", "  " + secret_key + "\n"},
                                          {"groupUuid", "0A1B2C3D-4E5F-6789-abcd-ef0123456789"},
                                          {"maxConcurrency", 3},
                                          {"repositoryAcquisition", true}});
    ASSERT_TRUE(started) << started.error();
    // The scripts run in this order: describe the image, write the key, make sure the state volume
    // exists and belongs to user 1000, remove any old container, then start the new container. The
    // new container gets the key folder mounted read-only and only the key file's path in its
    // environment.
    EXPECT_EQ(scripts(),
              (Scripts{describe_script, key_script,
                       "nerdctl volume inspect tessavel-runner-state >/dev/null 2>&1 || nerdctl volume create "
                       "tessavel-runner-state >/dev/null; nerdctl run --rm -u 0 -v tessavel-runner-state:/runner "
                       "--entrypoint /bin/sh tessavel/coding-runner:current -c 'mkdir -p /runner/state/config "
                       "/runner/state/state /runner/worktrees /runner/repositories && chown -R 1000:1000 /runner' >/dev/null",
                       "nerdctl rm -f tessavel-runner >/dev/null 2>&1; true",
                       "nerdctl run -d --name tessavel-runner --user 1000:1000 -v tessavel-runner-state:/runner -v "
                       "/dev/shm/tessavel-runner:/run/tessavel-secret:ro -e "
                       "PLUVART_API_KEY_FILE=/run/tessavel-secret/api-key -e PLUVART_RUNNER_ENVIRONMENT_DIGEST=" +
                           digest +
                           " -e PLUVART_RUNNER_MAX_CONCURRENCY=3 -e PLUVART_RUNNER_REPOSITORY_ACQUISITION_ENABLED=true -e "
                           "PLUVART_RUNNER_CODING_ARTIFACTS_ENABLED=false tessavel/coding-runner:current runner serve "
                           "--group 0A1B2C3D-4E5F-6789-abcd-ef0123456789 >/dev/null"}));
    EXPECT_EQ(input_of("set -e; umask 077"), secret_key);

    // The registry token, likewise.
    tools.add("az", "echo '  " + secret_token + "  '");
    EXPECT_TRUE(invoke("broker_pull_acr", {{"registry", "tessavel.azurecr.io"}, {"reference", "tessavel.azurecr.io/quorvan/coding:7"}}));
    EXPECT_EQ(input_of("nerdctl login"), secret_token);

    // Every recorded argument vector of every tool is searched for both secrets.
    auto everything = tools.all_argument_vectors();
    for (const auto& recorded : everything) {
        EXPECT_EQ(recorded.find(secret_key), std::string::npos);
        EXPECT_EQ(recorded.find(secret_token), std::string::npos);
    }
    std::string logged;
    for (const auto& file : fs::directory_iterator(log_folder)) logged += test::read_file(file.path());
    EXPECT_NE(logged.find("starting the runner"), std::string::npos);
    EXPECT_EQ(logged.find(secret_key), std::string::npos);
    EXPECT_EQ(logged.find(secret_token), std::string::npos);
    // Nor in any file the program keeps (the logs, Lima's folder, the configuration).
    EXPECT_EQ(test::files_holding(home.path(), secret_key), std::vector<std::string>{});
    EXPECT_EQ(test::files_holding(home.path(), secret_token), std::vector<std::string>{});
}

TEST_F(BrokerCommands, StartChecksGroupConcurrencyAndImageFirst) {
    auto start = [&](std::string group, int concurrency) {
        return invoke("broker_start",
                      {{"token", secret_key}, {"groupUuid", group}, {"maxConcurrency", concurrency}, {"repositoryAcquisition", false}});
    };
    const std::string hex32 = "0123456789abcdefABCDEF0123456789";
    // The group must be exactly 32 hex characters in either case: 31 characters, a non-hex letter,
    // empty text, a trailing space and an appended command are all refused.
    for (const std::string& group : {hex32.substr(0, 31), hex32.substr(0, 31) + "g", std::string(""), hex32 + " ", hex32 + ";x"}) {
        EXPECT_EQ(start(group, 1).error(), "Invalid runner group.") << group;
    }
    EXPECT_EQ(start(hex32, 0).error(), "Choose 1–8 parallel sessions.");
    EXPECT_EQ(start(hex32, 9).error(), "Choose 1–8 parallel sessions.");
    // The group and concurrency checks run before any script.
    EXPECT_TRUE(scripts().empty());

    // With no describe answer the image counts as missing, and only the describe script ran.
    EXPECT_EQ(start(hex32, 8).error(), "The coding image isn't in the VM yet.");
    EXPECT_EQ(scripts(), Scripts{describe_script});
    image_present();
    fail_step("run", "time=\"t\" level=fatal msg=\"name already in use\"\nlevel=warning msg=\"x\"\n");
    // The error is the msg text of the fatal log line from standard error, not the warning after
    // it.
    EXPECT_EQ(start(hex32, 1).error(), "name already in use");
    fs::remove(data("exit-run"));
    EXPECT_TRUE(start(hex32, 8));
    EXPECT_NE(scripts().back().find("PLUVART_RUNNER_MAX_CONCURRENCY=8 "), std::string::npos);
}

TEST_F(BrokerCommands, StatusRunsNothingInAStoppedVm) {
    const std::string nothing =
        R"({"vm_running":false,"image_digest":null,"image_arch":null,"container":"missing","started_at":null,"instance_uuid":null,"group_uuid":null})";
    // A stopped VM and an empty list give the same answer, with nothing asked of the VM.
    list(R"({"name":"tessavel-agents","status":"Stopped"})");
    EXPECT_EQ(invoke("broker_status").value().dump(), nothing);
    list("");
    EXPECT_EQ(invoke("broker_status").value().dump(), nothing);
    EXPECT_TRUE(scripts().empty());
}

TEST_F(BrokerCommands, StatusOfARunningContainer) {
    image_present();
    answer("state", "running 2026-12-13T09:00:00Z\n");
    // The instance id comes from meta and the group id from the top-level field; the group field
    // inside meta is not used.
    answer("identity", R"({"meta":{"RunnerInstanceUUID":"inst-1","runner_group_uuid":7},"RunnerGroupUUID":"group-1"})");
    EXPECT_EQ(invoke("broker_status").value().dump(),
              R"({"vm_running":true,"image_digest":")" + digest +
                  R"(","image_arch":"arm64","container":"running","started_at":"2026-12-13T09:00:00Z","instance_uuid":"inst-1","group_uuid":"group-1"})");
    EXPECT_EQ(scripts(), (Scripts{describe_script,
                                  "nerdctl inspect tessavel-runner --format '{{.State.Status}} {{.State.StartedAt}}' "
                                  "2>/dev/null || echo missing",
                                  "nerdctl exec tessavel-runner pluvart-zeridi runner status 2>/dev/null"}));

    // An exited container is not asked who it is; an unreadable answer gives nulls.
    answer("state", "exited 2026-12-13T08:00:00Z");
    auto exited = invoke("broker_status").value();
    EXPECT_EQ(exited["container"], "exited");
    // The exited run added only the describe and inspect scripts, making five; exec was not run.
    EXPECT_EQ(scripts().size(), 5u);
    // A state without a start time gives a null started_at, and identity text that is not JSON
    // gives null ids.
    answer("state", "running");
    answer("identity", "not json");
    auto unreadable = invoke("broker_status").value();
    EXPECT_EQ(unreadable["started_at"], nullptr);
    EXPECT_EQ(unreadable["instance_uuid"], nullptr);
    fail_step("state", "");
    EXPECT_EQ(invoke("broker_status").value()["container"], "missing");
}

TEST_F(BrokerCommands, StopAndLogs) {
    fail_step("stop", "no such container");
    // A failing stop still returns null; the stop script also deletes the key file from shared
    // memory.
    EXPECT_EQ(invoke("broker_stop").value(), nullptr);
    EXPECT_EQ(invoke("broker_logs", {{"lines", 10000}}).value(), "log line\n");
    EXPECT_TRUE(invoke("broker_logs"));
    EXPECT_TRUE(invoke("broker_logs", {{"lines", 5}}));
    // A request for 10000 log lines asks for 2000, no count asks for 200, and every line is cut to
    // 400 characters.
    EXPECT_EQ(scripts(), (Scripts{"nerdctl stop -t 60 tessavel-runner >/dev/null 2>&1; rm -f /dev/shm/tessavel-runner/api-key; true",
                                  "nerdctl logs --tail 2000 tessavel-runner 2>&1 | cut -c1-400 || true",
                                  "nerdctl logs --tail 200 tessavel-runner 2>&1 | cut -c1-400 || true",
                                  "nerdctl logs --tail 5 tessavel-runner 2>&1 | cut -c1-400 || true"}));
}

TEST_F(BrokerCommands, PullChecksTheReferenceBeforeTheAzureCli) {
    tools.add("az", "echo token");
    auto pull = [&](const std::string& registry, const std::string& reference) {
        return invoke("broker_pull_acr", {{"registry", registry}, {"reference", reference}});
    };
    // Each case is refused: another registry, text after the reference, a semicolon, a host that
    // merely starts with the registry, a registry not under azurecr.io, and a registry name with a
    // semicolon.
    for (auto [registry, reference] : {std::pair{"tessavel.azurecr.io", "other.azurecr.io/quorvan/coding:1"},
                                       {"tessavel.azurecr.io", "tessavel.azurecr.io/quorvan/coding:1 --debug"},
                                       {"tessavel.azurecr.io", "tessavel.azurecr.io/x;reboot"},
                                       {"tessavel.azurecr.io", "tessavel.azurecr.iox/quorvan"},
                                       {"tessavel.example.io", "tessavel.example.io/quorvan/coding:1"},
                                       {"a;b.azurecr.io", "a;b.azurecr.io/x"}}) {
        EXPECT_EQ(pull(registry, reference).error(), "Unexpected registry or image reference.") << reference;
    }
    // The Azure CLI was never called for a refused reference.
    EXPECT_TRUE(tools.invocations("az").empty());

    // With az gone from both PATH and the tools folder, the pull asks for an image file instead.
    test::ScopedEnv no_az("PATH", "/usr/bin:/bin");
    fs::remove(tools.bin() / "az");
    EXPECT_EQ(pull("tessavel.azurecr.io", "tessavel.azurecr.io/q:1").error(),
              "The Azure CLI (az) isn't installed; load the image from a file instead.");
}

TEST_F(BrokerCommands, PullLogsInPullsAndAlwaysLogsOut) {
    const std::string no_token = "Couldn't get a registry token. Sign in with `az login` (an account with pull access).";
    auto pull = [&] {
        return invoke("broker_pull_acr", {{"registry", "tessavel.azurecr.io"}, {"reference", "tessavel.azurecr.io/quorvan/coding:7"}});
    };
    // A blank token and a failing az both give the same sign-in message, and no script runs in the
    // VM.
    tools.add("az", "echo '   '");
    EXPECT_EQ(pull().error(), no_token);
    tools.add("az", "echo token; exit 1");
    EXPECT_EQ(pull().error(), no_token);
    // The token is read as tsv output of the access token from acr login with --expose-token.
    EXPECT_EQ(tools.invocations("az").back().args,
              (std::vector<std::string>{"acr", "login", "-n", "tessavel", "--expose-token", "--query", "accessToken", "-o", "tsv"}));
    EXPECT_TRUE(scripts().empty());

    tools.add("az", "echo " + secret_token);
    fail_step("login", "unauthorized\n");
    // A failed login returns its standard error with the trailing line feed removed. Only the
    // login script ran, so no logout follows.
    EXPECT_EQ(pull().error(), "unauthorized");
    EXPECT_EQ(scripts().size(), 1u);  // no logout after a failed login

    fs::remove(data("exit-login"));
    fail_step("pull", "");
    auto failed = pull();
    ASSERT_FALSE(failed);
    // A failed pull reports its output lines, both the standard output line and the tidied log
    // line, and logout still runs afterwards.
    EXPECT_NE(failed.error().find("pulling layer 1/2"), std::string::npos);
    EXPECT_NE(failed.error().find("done"), std::string::npos);
    auto ran = scripts();
    EXPECT_EQ(ran.back(), "nerdctl logout tessavel.azurecr.io >/dev/null 2>&1; true");
    EXPECT_EQ(ran[ran.size() - 2],
              "nerdctl pull tessavel.azurecr.io/quorvan/coding:7 && nerdctl tag tessavel.azurecr.io/quorvan/coding:7 "
              "tessavel/coding-runner:current");
    // Login gets the token on standard input through --password-stdin, never on the command line.
    EXPECT_EQ(ran[ran.size() - 3],
              "nerdctl login tessavel.azurecr.io -u 00000000-0000-0000-0000-000000000000 --password-stdin >/dev/null");
    // The blank line is dropped and the log line is tidied, leaving exactly two progress lines.
    auto lines = progress();
    EXPECT_EQ(std::ranges::count(lines, "pull: pulling layer 1/2"), 1);
    EXPECT_EQ(std::ranges::count(lines, "pull: done"), 1);
    EXPECT_EQ(lines.size(), 2u);

    fs::remove(data("exit-pull"));
    // A successful pull with no describe answer has no digest to return.
    EXPECT_EQ(pull().error(), "The image was pulled but has no digest.");
    image_present();
    // Once the image is described, the pull returns its digest.
    EXPECT_EQ(pull().value(), digest);
}

TEST_F(BrokerCommands, LoadTagsTheChosenReference) {
    image_present();
    auto archive = data("image.tar");
    test::write_file(archive, "unpacking\nLoaded image: repo/app@sha256:abc\nLoaded image: repo/app:1.2\n");
    EXPECT_EQ(invoke("broker_load_image", {{"path", archive.string()}}).value(), digest);
    // Loading starts with the load call itself, with no list first, and the archive's bytes are
    // its standard input.
    auto load_call = tools.invocations("limactl").at(0);
    EXPECT_EQ(load_call.args, (std::vector<std::string>{"shell", "--workdir", "/", "tessavel-agents", "--", "bash", "-c", "nerdctl load"}));
    EXPECT_EQ(load_call.input, test::read_file(archive));
    // Of the two loaded names, the tagged one is tagged as the current image.
    EXPECT_EQ(scripts().at(1), "nerdctl tag repo/app:1.2 tessavel/coding-runner:current");

    // A name from the archive reaches the shell as one word.
    test::write_file(archive, "Loaded image: x/import:2026 ; touch owned'\n");
    EXPECT_TRUE(invoke("broker_load_image", {{"path", archive.string()}}));
    // The name is wrapped in single quotes and its own quote becomes '\'' so that the shell sees
    // one word.
    EXPECT_EQ(scripts()[scripts().size() - 2], "nerdctl tag 'x/import:2026 ; touch owned'\\''' tessavel/coding-runner:current");

    test::write_file(archive, "nothing\n");
    EXPECT_EQ(invoke("broker_load_image", {{"path", archive.string()}}).error(), "The archive had no image.");
    EXPECT_EQ(invoke("broker_load_image", {{"path", data("missing.tar").string()}}).error(), "Couldn't open that file.");
    EXPECT_EQ(invoke("broker_load_image", {{"path", home.path().string()}}).error(), "Couldn't open that file.");
    fail_step("load", "unpacking\nlevel=fatal msg=\"bad archive\"\r\n");
    // The load error is the fatal line as written, only its carriage return removed.
    EXPECT_EQ(invoke("broker_load_image", {{"path", archive.string()}}).error(), "level=fatal msg=\"bad archive\"");
    fail_step("load", "");
    // Empty standard error falls back to a generic message.
    EXPECT_EQ(invoke("broker_load_image", {{"path", archive.string()}}).error(), "load failed");
}

} // namespace
} // namespace tq::runner
