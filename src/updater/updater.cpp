#include "updater/updater.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/files.h"
#include "plugins/http_client.h"
#include "updater/minisign.h"

namespace tq::updater {
namespace {

struct Version {
    std::vector<unsigned long> numbers;
    std::string pre_release;
};

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (auto build = text.find('+'); build != std::string_view::npos) text = text.substr(0, build);
    Version version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    while (!text.empty()) {
        auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        unsigned long number = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
        version.numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (version.numbers.empty()) return std::nullopt;
    version.numbers.resize(std::max<std::size_t>(version.numbers.size(), 3), 0);
    return version;
}

std::string text_of(const Json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

} // namespace

std::string platform_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

bool is_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b) return false;
    const std::size_t size = std::max(a->numbers.size(), b->numbers.size());
    a->numbers.resize(size, 0);
    b->numbers.resize(size, 0);
    if (a->numbers != b->numbers) return a->numbers > b->numbers;
    if (a->pre_release.empty() != b->pre_release.empty()) return a->pre_release.empty();
    return a->pre_release > b->pre_release;
}

Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings) {
    plugins::HttpRequest request;
    request.url = settings.endpoint;
    request.follow_redirects = true;
    request.max_response_bytes = 1024 * 1024;
    auto response = plugins::perform_http(request);
    if (!response) return fail("could not check for updates: " + response.error());
    if (response->status != 200) {
        return fail("could not check for updates: the update server answered " + std::to_string(response->status));
    }
    auto manifest = parse_json(response->body);
    if (!manifest || !manifest->is_object() || !(*manifest)["version"].is_string()) {
        return fail("the update manifest is not valid");
    }
    Release release;
    release.version = (*manifest)["version"].get<std::string>();
    if (!is_newer(release.version, settings.current_version)) return std::optional<Release>{};
    release.notes = text_of(*manifest, "notes");
    release.date = text_of(*manifest, "pub_date");
    const Json& platforms = (*manifest)["platforms"];
    if (!platforms.is_object() || !platforms.contains(settings.target) || !platforms[settings.target].is_object()) {
        return fail("the update " + release.version + " has nothing for " + settings.target);
    }
    const Json& entry = platforms[settings.target];
    release.url = text_of(entry, "url");
    release.signature = text_of(entry, "signature");
    if (release.url.empty() || release.signature.empty()) return fail("the update manifest is not valid");
    return std::optional<Release>(std::move(release));
}

Result<void> install_update(const UpdaterSettings& settings, const Release& release) {
    auto key = parse_public_key(settings.public_key);
    if (!key) return fail(key.error());
    plugins::HttpRequest request;
    request.url = release.url;
    request.follow_redirects = true;
    auto download = plugins::perform_http(request);
    if (!download) return fail("could not download the update: " + download.error());
    if (download->status != 200) {
        return fail("could not download the update: the server answered " + std::to_string(download->status));
    }
    // Nothing is written before the signature checks out.
    auto verified = verify(*key, release.signature, download->body);
    if (!verified) return fail(verified.error());
    auto replaced = files::replace_file(settings.program, download->body, 0755);
    if (!replaced) return fail("could not install the update at " + settings.program.string() + ": " + replaced.error());
    return {};
}

} // namespace tq::updater
