/*
 * Controls the runner container inside the agents VM by building shell scripts and sending them
 * through a LimaRunner, then registers these as blocking `broker_*` commands. Status reads the VM,
 * the image under the runner tag, the container state and the runner's own identity, and stops at
 * the first stage that shows nothing more to ask. Starting needs an image with a plain digest,
 * writes the API key through standard input, prepares the state volume, replaces any old container
 * and runs a new one bound to that digest. Pulling and loading both end by putting the runner tag
 * on the new image and reporting its digest, which is what start then looks up. Caller and archive
 * values that reach a script are first checked against narrow character sets or quoted.
 */
#include "runner/broker.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/try.h"
#include "runner/agents_vm.h"
#include "core/process/run.h"
#include "core/text.h"
#include "core/tool_search.h"
#include "tq/deployment.h"

namespace tq::runner {
namespace {

using namespace std::chrono_literals;

// The prefix that marks a digest in the inspect output; digest_chars is the most text after it
// that parse_image_description keeps.
constexpr std::string_view sha256 = "sha256:";
constexpr std::size_t digest_chars = 64;
// The user name given to `nerdctl login`; the registry token goes in as the password on standard
// input.
constexpr std::string_view anonymous_user = "00000000-0000-0000-0000-000000000000";

std::shared_ptr<spdlog::logger> logger() { return log::module("broker"); }

// The header constants as std::string, so that `+` can join them into script text.
std::string tag() { return std::string(image_tag); }
std::string container() { return std::string(container_name); }
std::string volume() { return std::string(state_volume); }
std::string secrets() { return std::string(secret_folder); }

// Prints one line: the repo digests as a JSON array, then the architecture. Standard error is
// discarded, so a missing image gives a failed script with no message.
std::string describe_script() {
    return "nerdctl image inspect " + tag() + " --format '{{json .RepoDigests}} {{.Architecture}}' 2>/dev/null";
}

// Any script failure, including no image under the tag, gives nullopt; so does output without
// "sha256:".
std::optional<ImageDescription> describe_image(const LimaRunner& runner) {
    auto output = runner.run_script(describe_script(), std::nullopt, 60s);
    if (!output) return std::nullopt;
    return parse_image_description(*output);
}

// Extraction with `>>` splits on any run of white space, so spaces and newlines collapse and blank
// text gives an empty vector.
std::vector<std::string> words(std::string_view text) {
    std::istringstream stream{std::string(text)};
    std::vector<std::string> found;
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

// The cast to unsigned char keeps negative char values out of isxdigit, where they would be
// undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The digest goes into the start script: only "sha256:" and hexadecimal digits may.
bool is_plain_digest(std::string_view digest) {
    auto hex = digest.substr(sha256.size());
    return digest.starts_with(sha256) && !hex.empty() && std::ranges::all_of(hex, is_hex);
}

// Never returns an error: it starts from a result describing nothing (VM stopped, container
// "missing", all else null) and fills in fields stage by stage, returning what it has learned as
// soon as a stage fails.
Result<Json> status(const LimaRunner& runner) {
    Json result = {{"vm_running", false},  {"image_digest", nullptr}, {"image_arch", nullptr}, {"container", "missing"},
                   {"started_at", nullptr}, {"instance_uuid", nullptr}, {"group_uuid", nullptr}};
    auto vm = runner::read_vm(runner);
    if (!vm || vm->status != "Running") return result;
    result["vm_running"] = true;
    if (auto image = describe_image(runner)) {
        result["image_digest"] = image->digest;
        result["image_arch"] = image->arch;
    }
    // `|| echo missing` makes an absent container print "missing", so the first word is always a
    // state; output "exited <time>" gives container "exited" and started_at "<time>".
    auto state = runner.run_script("nerdctl inspect " + container() +
                                       " --format '{{.State.Status}} {{.State.StartedAt}}' 2>/dev/null || echo missing",
                                   std::nullopt, 60s);
    // A script that failed outright, such as an unreachable VM, is read the same way as an absent
    // container.
    auto state_words = words(state ? *state : "missing");
    if (!state_words.empty()) result["container"] = state_words[0];
    if (state_words.size() > 1) result["started_at"] = state_words[1];
    // Only a running container can answer the identity query below.
    if (result["container"] != "running") return result;

    // Asks the runner process inside the container for its status; the reply must parse as JSON or
    // the identity fields stay null.
    auto identity = runner.run_script("nerdctl exec " + container() + " pluvart-zeridi runner status 2>/dev/null",
                                      std::nullopt, 60s);
    if (!identity) return result;
    auto document = parse_json(*identity);
    if (!document) return result;
    // Tries each JSON pointer in order and returns the first value that exists and is a string,
    // else null; the four pointers cover snake-case and CamelCase names at the top level and under
    // "/meta".
    auto first_string = [&](std::initializer_list<const char*> pointers) -> Json {
        for (const char* pointer : pointers) {
            Json::json_pointer at(pointer);
            if (document->contains(at) && (*document)[at].is_string()) return (*document)[at];
        }
        return nullptr;
    };
    result["instance_uuid"] = first_string(
        {"/runner_instance_uuid", "/meta/runner_instance_uuid", "/meta/RunnerInstanceUUID", "/RunnerInstanceUUID"});
    result["group_uuid"] =
        first_string({"/runner_group_uuid", "/meta/runner_group_uuid", "/meta/RunnerGroupUUID", "/RunnerGroupUUID"});
    return result;
}

// The group, digest and concurrency are all written into the `nerdctl run` line, so each is
// checked before anything in the VM changes: the group may hold only hex digits and dashes,
// concurrency must be 1 to 8, and the digest must be "sha256:" plus hex digits.
Result<Json> start(const LimaRunner& runner, const std::string& token, const std::string& group, std::uint32_t concurrency,
                   bool repository_acquisition) {
    if (!is_group_uuid(group)) return fail("Invalid runner group.");
    if (concurrency < 1 || concurrency > 8) return fail("Choose 1–8 parallel sessions.");
    auto image = describe_image(runner);
    if (!image || !is_plain_digest(image->digest)) return fail("The coding image isn't in the VM yet.");

    logger()->info("starting the runner for group {} ({} parallel sessions)", group, concurrency);
    // The key travels on the script's standard input only, never on a command line.
    TRY(runner.run_script(api_key_script(secret_folder), std::string(text::trim(token)), 30s));
    // The steps run in order. The first creates the state volume if it is missing and, as root in
    // a throwaway container of the image, creates the runner folders and gives them to 1000:1000.
    // The second removes any old container; its `; true` keeps an absent one from counting as
    // failure. The third starts the new container detached as 1000:1000, with the volume and the
    // key folder mounted read-only, and passes the key as a file path rather than its value.
    const std::string steps[] = {
        "nerdctl volume inspect " + volume() + " >/dev/null 2>&1 || nerdctl volume create " + volume() +
            " >/dev/null; nerdctl run --rm -u 0 -v " + volume() + ":/runner --entrypoint /bin/sh " + tag() +
            " -c 'mkdir -p /runner/state/config /runner/state/state /runner/worktrees /runner/repositories && chown -R "
            "1000:1000 /runner' >/dev/null",
        "nerdctl rm -f " + container() + " >/dev/null 2>&1; true",
        "nerdctl run -d --name " + container() + " --user 1000:1000 -v " + volume() + ":/runner -v " + secrets() +
            ":/run/tessavel-secret:ro -e PLUVART_API_KEY_FILE=/run/tessavel-secret/api-key"
            " -e PLUVART_RUNNER_ENVIRONMENT_DIGEST=" + image->digest +
            " -e PLUVART_RUNNER_MAX_CONCURRENCY=" + std::to_string(concurrency) +
            " -e PLUVART_RUNNER_REPOSITORY_ACQUISITION_ENABLED=" + (repository_acquisition ? "true" : "false") +
            " -e PLUVART_RUNNER_CODING_ARTIFACTS_ENABLED=false " + tag() + " runner serve --group " + group + " >/dev/null",
    };
    // The first failing step ends the start; earlier effects such as the stored key and the volume
    // stay in place until broker_stop removes the key.
    for (const auto& step : steps) {
        if (auto done = runner.run_script(step, std::nullopt, 60s); !done) {
            logger()->warn("starting the runner failed: {}", done.error());
            return fail(done.error());
        }
    }
    return Json(nullptr);
}

// A registry token from the Azure CLI; it is read from its standard output and goes
// nowhere but the login script's standard input.
Result<std::string> registry_token(const std::string& registry_name) {
    // Finds az on the tool search path and runs it with PATH set to that same path; `-o tsv`
    // prints the token bare, and it is trimmed. A nonzero exit and empty output give the same
    // message.
    auto search_path = tools::tool_search_path();
    auto az = tools::find_tool("az", search_path);
    if (!az) return fail("The Azure CLI (az) isn't installed; load the image from a file instead.");
    auto path = TRY(tools::joined_search_path(search_path));
    process::ChildCommand command;
    command.program = *az;
    command.args = {"acr", "login", "-n", registry_name, "--expose-token", "--query", "accessToken", "-o", "tsv"};
    command.set_env("PATH", path);
    auto captured = TRY(process::run_captured(std::move(command), std::nullopt, {}));
    auto token = std::string(text::trim(captured.output));
    if (captured.exit_code != 0 || token.empty()) {
        return fail("Couldn't get a registry token. Sign in with `az login` (an account with pull access).");
    }
    return token;
}

Result<Json> pull(const LimaRunner& runner, const std::string& registry, const std::string& reference) {
    if (!is_acceptable_image(registry, reference)) return fail("Unexpected registry or image reference.");
    // is_acceptable_image has already confirmed the suffix, so cutting it leaves the registry's
    // short name that `az acr login -n` takes.
    auto registry_name = registry.substr(0, registry.size() - deployment::registry_domain_suffix.size());
    auto token = TRY(registry_token(registry_name));

    logger()->info("pulling {}", reference);
    TRY(runner.run_script("nerdctl login " + registry + " -u " + std::string(anonymous_user) + " --password-stdin >/dev/null",
                          token, 60s));
    // Pull output streams as progress events under op "pull"; the tag step puts the runner tag on
    // the image so that describe_image and start find it.
    auto pulled = runner.run_script_streaming("pull", "nerdctl pull " + reference + " && nerdctl tag " + reference + " " + tag());
    (void)runner.run_script("nerdctl logout " + registry + " >/dev/null 2>&1; true", std::nullopt, 60s);
    if (!pulled) {
        logger()->warn("pulling {} failed: {}", reference, pulled.error());
        return fail(pulled.error());
    }
    auto image = describe_image(runner);
    if (!image) return fail("The image was pulled but has no digest.");
    return Json(image->digest);
}

// The file is opened on the host and its descriptor becomes the standard input of `nerdctl load`
// in the VM, so the archive streams in without a copy. O_CLOEXEC and the regular-file check reject
// directories and devices, and each return path closes the descriptor.
Result<Json> load(const LimaRunner& runner, const std::string& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (file >= 0) ::close(file);
        return fail("Couldn't open that file.");
    }
    auto command = runner.lima_command(LimaRunner::script_args("nerdctl load"));
    if (!command) {
        ::close(file);
        return fail(command.error());
    }
    command->input_descriptor = file;
    auto captured = process::run_captured(std::move(*command), std::nullopt, {});
    ::close(file);
    if (!captured) return fail(captured.error());
    // A failed load reports the last line of standard error, or "load failed" when there is none.
    if (captured->exit_code != 0) {
        auto lines = text::split_lines(captured->error);
        auto last = lines.empty() ? std::string() : text::lossy_utf8(lines.back());
        return fail(last.empty() ? "load failed" : last);
    }
    auto reference = loaded_reference(text::lossy_utf8(captured->output));
    if (!reference) return fail("The archive had no image.");
    logger()->info("loaded {}", *reference);
    // The name comes from the archive: it reaches the shell as one quoted word.
    TRY(runner.run_script("nerdctl tag " + shell_word(*reference) + " " + tag(), std::nullopt, 60s));
    auto image = describe_image(runner);
    if (!image) return fail("The image was loaded but has no digest.");
    return Json(image->digest);
}

} // namespace

// umask 077 makes the folder and file private as they are created; afterwards 711 lets other users
// pass through the folder without listing it, and 444 lets the container's user read the key
// through the read-only mount. For folder "/dev/shm/tessavel-runner" the key is
// "/dev/shm/tessavel-runner/api-key".
std::string api_key_script(std::string_view folder) {
    const std::string dir(folder);
    const std::string key = dir + "/api-key";
    // The previous key file is read-only, even to its owner: it is removed, not
    // overwritten, and without `set -e` a failed write would still end in success.
    return "set -e; umask 077; mkdir -p " + dir + "; rm -f " + key + "; cat > " + key + "; chmod 711 " + dir +
           "; chmod 444 " + key;
}

std::optional<ImageDescription> parse_image_description(std::string_view output) {
    // Keeps the text after the first "sha256:" up to any later one, cut to 64 characters, and
    // takes the architecture as the last word of the whole output. `["r@sha256:<64 hex>"] arm64`
    // gives digest "sha256:<64 hex>" and arch "arm64"; a shorter hash keeps trailing `"]`
    // characters, which is_plain_digest then rejects.
    auto start = output.find(sha256);
    if (start == std::string_view::npos) return std::nullopt;
    auto rest = output.substr(start + sha256.size());
    rest = rest.substr(0, rest.find(sha256));
    ImageDescription image;
    image.digest = std::string(sha256) + std::string(text::first_chars(text::lossy_utf8(rest), digest_chars));
    auto all_words = words(output);
    if (!all_words.empty()) image.arch = text::lossy_utf8(all_words.back());
    return image;
}

std::optional<std::string> loaded_reference(std::string_view load_output) {
    constexpr std::string_view prefix = "Loaded image: ";
    std::vector<std::string> references;
    // Collects every "Loaded image: " name, trimmed, in output order.
    for (auto line : text::split_lines(load_output)) {
        if (line.starts_with(prefix)) references.emplace_back(text::trim(line.substr(prefix.size())));
    }
    if (references.empty()) return std::nullopt;
    for (const auto& reference : references) {
        // The colon must be in the last path segment, so a registry port does not count as a tag:
        // "host:5000/app" is skipped and "host:5000/app:v1" is chosen.
        auto last_segment = std::string_view(reference).substr(reference.rfind('/') == std::string::npos ? 0 : reference.rfind('/') + 1);
        if (reference.find('@') == std::string::npos && reference.find("/import:") == std::string::npos &&
            last_segment.find(':') != std::string_view::npos) {
            return reference;
        }
    }
    return references.front();
}

bool is_group_uuid(std::string_view text) {
    // Case-insensitive; both a 36-character dashed UUID and 32 bare hex digits pass.
    return text.size() >= 32 && std::ranges::all_of(text, [](char c) { return c == '-' || is_hex(c); });
}

bool is_acceptable_image(std::string_view registry, std::string_view reference) {
    const auto suffix = deployment::registry_domain_suffix;
    // The registry must be longer than 10 characters and end with the registry domain suffix; the
    // reference must begin with the registry followed by "/".
    if (registry.size() <= 10 || !registry.ends_with(suffix)) return false;
    if (!reference.starts_with(registry) || reference.substr(registry.size(), 1) != "/") return false;
    // Both go into shell scripts in the VM: only the characters of host names and image
    // references may, which also rules out white space.
    auto host_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; };
    // ':' and '@' let references carry a tag or a digest.
    auto reference_char = [&](char c) { return host_char(c) || c == '_' || c == '/' || c == ':' || c == '@'; };
    return std::ranges::all_of(registry, host_char) && std::ranges::all_of(reference, reference_char);
}

std::string shell_word(std::string_view text) {
    auto literal = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._/:@-+=,%").find(c) != std::string_view::npos;
    };
    // Empty text falls through and becomes `''`, so it still forms one shell word.
    if (!text.empty() && std::ranges::all_of(text, literal)) return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        // Each quote becomes `'\''`: close the quotes, write an escaped quote, reopen them; "it's"
        // becomes `'it'\''s'`.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Each handler captures the shared runner by value, keeping it alive as long as the command table
// holds the handler.
void add_broker_commands(lib::App& app, std::shared_ptr<const LimaRunner> runner) {
    auto& commands = app.commands;
    commands.add_blocking("broker_status", [runner](const lib::Call&) { return status(*runner); });
    commands.add_blocking("broker_start", [runner](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto token = TRY(args.string("token"));
        auto group = TRY(args.string("groupUuid"));
        auto concurrency = TRY(args.u32("maxConcurrency"));
        auto acquisition = TRY(args.boolean("repositoryAcquisition"));
        return start(*runner, token, group, concurrency, acquisition);
    });
    commands.add_blocking("broker_stop", [runner](const lib::Call&) -> Result<Json> {
        // A 60-second stop grace inside a 90-second script limit; the key file is removed even if
        // the stop fails, and errors are only logged, so broker_stop always reports success.
        auto stopped = runner->run_script(
            "nerdctl stop -t 60 " + container() + " >/dev/null 2>&1; rm -f " + secrets() + "/api-key; true", std::nullopt, 90s);
        if (!stopped) logger()->warn("stopping the runner failed: {}", stopped.error());
        return Json(nullptr);
    });
    commands.add_blocking("broker_logs", [runner](const lib::Call& call) -> Result<Json> {
        auto lines = TRY(lib::Args(call).optional_u64("lines"));
        // With no "lines" the default 200 applies; a request for 5000 is capped at 2000. `cut
        // -c1-400` trims each merged output line to 400 characters.
        auto count = lines ? std::min(*lines, max_runner_log_lines) : default_runner_log_lines;
        auto output = TRY(runner->run_script(
            "nerdctl logs --tail " + std::to_string(count) + " " + container() + " 2>&1 | cut -c1-400 || true", std::nullopt, 60s));
        return Json(std::move(output));
    });
    commands.add_blocking("broker_pull_acr", [runner](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto registry = TRY(args.string("registry"));
        auto reference = TRY(args.string("reference"));
        return pull(*runner, registry, reference);
    });
    commands.add_blocking("broker_load_image", [runner](const lib::Call& call) -> Result<Json> {
        auto path = TRY(lib::Args(call).string("path"));
        return load(*runner, path);
    });
}

} // namespace tq::runner
