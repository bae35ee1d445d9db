/*
 * Implements the updater's steps: checking a JSON manifest, downloading and verifying a release
 * archive, and installing its files over the running program. check_for_update yields a Release
 * only when the manifest names a newer version. download_release fetches the archive and verifies
 * its minisign signature before reading it, then requires the archive's own version to be newer
 * than the running one and equal to the announced one. install_release writes both files beside
 * their targets and renames the library before the program. A hard-linked backup lets it put the
 * old library back if the program rename fails. system_managed refuses paths kept by the package
 * manager or in folders the process cannot write.
 */
#include "updater/updater.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/try.h"
#include "http/http_client.h"
#include "updater/minisign.h"
#include "core/os_error.h"

namespace tq::updater {
namespace {

struct Version {
    std::vector<unsigned long> numbers;
    std::string pre_release;
};

// An optional leading 'v' and any build part after '+' are dropped, and everything after the first
// '-' is the pre-release. For example, "v1.2-beta+7" gives numbers {1, 2, 0} and pre-release
// "beta". An empty or non-numeric piece such as "1..2" or "1.x" fails.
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
    // Shorter versions are padded with zeros to three numbers, so "1" and "1.0.0" compare equal.
    version.numbers.resize(std::max<std::size_t>(version.numbers.size(), 3), 0);
    return version;
}

// A release archive is tens of MiB; slow connections need more than a manifest does.
constexpr std::chrono::minutes download_time_limit{30};

std::string install_error(const std::filesystem::path& target, int error) {
    return "could not install the update at " + target.string() + ": " + os_error_text(error);
}

// A new file beside `target` with all of `bytes`, flushed to the disk.
Result<std::filesystem::path> write_beside(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    // The hidden temporary file sits in the target's own folder, because rename only replaces a
    // file within one filesystem. For example, "/opt/tq/tq" gives "/opt/tq/.tq.update-XXXXXX", and
    // mkostemp fills in the Xs.
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(install_error(target, errno));
    // Every failure after the file exists closes it and removes the partial file, so no temporary
    // file is left behind.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(name.c_str());
        return fail(install_error(target, error));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            // An interrupted write is retried; a short write just continues from the new offset.
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    // mkostemp creates the file with mode 0600, so the final mode is set here. fsync runs before
    // the rename so the new name never points at unflushed contents.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return abandon(errno);
    // A failing close can report a lost write, so the file is removed then too.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return fail(install_error(target, error));
    }
    return std::filesystem::path(name);
}

// Makes the renames in `folder` durable.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder is best effort: failures to open or sync are ignored.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string text_of(const Json& object, const char* key) {
    // A missing or non-string field reads as an empty string.
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

bool writable_folder(const std::filesystem::path& file) {
    // Creating the temporary file and renaming over the target both need write permission on the
    // folder. AT_EACCESS tests it with the effective ids.
    return ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
}

// The folders of /usr that only the package manager fills (not /usr/local, nor a source
// tree under /usr/src).
bool kept_by_package_manager(const std::filesystem::path& file) {
    // Only the path text is examined, after normalising it, so no symlinks are followed.
    // "/usr/bin/tq" gives the parts "/", "usr", "bin" and counts, while "/usr/local/bin/tq" stops
    // at "local" and does not.
    const auto normal = file.lexically_normal();
    auto part = normal.begin();
    const auto end = normal.end();
    if (part == end || *part != "/" || ++part == end || *part != "usr" || ++part == end) return false;
    static constexpr std::string_view system_folders[] = {"bin", "sbin", "lib", "lib32", "lib64", "libexec", "share"};
    return std::ranges::find(system_folders, part->string()) != std::end(system_folders);
}

} // namespace

bool system_managed(const UpdaterSettings& settings) {
    for (const auto& file : {settings.program, settings.library}) {
        // An empty path is skipped, so settings with neither path known count as not managed.
        if (file.empty()) continue;
        if (kept_by_package_manager(file) || !writable_folder(file)) return true;
    }
    return false;
}

// The target is fixed at compile time by the architecture macros and must match a key under the
// manifest's "platforms".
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

Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings, http::HttpClient& client) {
    http::HttpRequest request;
    request.url = settings.endpoint;
    request.follow_redirects = true;
    // The manifest response is limited to 1 MiB, and only status 200 is accepted.
    request.max_response_bytes = 1024 * 1024;
    auto response = client.send(request);
    if (!response) return fail("could not check for updates: " + response.error().message());
    if (response->status != 200) {
        return fail("could not check for updates: the update server answered " + std::to_string(response->status));
    }
    auto manifest = parse_json(response->body);
    if (!manifest || !manifest->is_object() || !(*manifest)["version"].is_string()) {
        return fail("the update manifest is not valid");
    }
    Release release;
    release.version = (*manifest)["version"].get<std::string>();
    // A version that is not newer gives an empty result before the platforms are read. A manifest
    // lacking this platform is therefore an error only when it offers a newer version.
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
    // A platform entry needs both a URL and a signature; anything else in it is ignored.
    if (release.url.empty() || release.signature.empty()) return fail("the update manifest is not valid");
    return std::optional<Release>(std::move(release));
}

Result<ReleaseFiles> download_release(const UpdaterSettings& settings, const Release& release,
                                      const DownloadProgress& progress) {
    // The key is parsed first, so a bad configured key fails before anything is downloaded.
    auto key = TRY(parse_public_key(settings.public_key));
    http::HttpRequest request;
    request.url = release.url;
    request.follow_redirects = true;
    request.timeout = download_time_limit;
    request.on_progress = progress;
    auto download = http::perform_http(request);
    if (!download) return fail("could not download the update: " + download.error());
    if (download->status != 200) {
        return fail("could not download the update: the server answered " + std::to_string(download->status));
    }
    // A closing report with both values equal lets a progress listener see completion even when
    // the total was unknown.
    if (progress) progress(download->body.size(), download->body.size());
    // The archive is opened only once its signature checks out.
    TRY(verify(key, release.signature, download->body));
    auto files = TRY(read_release_archive(download->body));
    // Only the version inside the signed archive counts: the manifest that announced
    // this release is not signed, so a manifest alone can name any signed archive,
    // an older release's among them.
    if (!parse_version(files.version)) {
        // A version file that is visible ASCII but not a version is refused here.
        return fail("the update archive's version file does not hold a version");
    }
    if (!is_newer(files.version, settings.current_version)) {
        return fail("the update archive is signed as version " + files.version +
                    ", which is not newer than the running version " + settings.current_version);
    }
    // Equality is tested as "neither is newer", so 1.2 in the archive matches an announced 1.2.0.
    if (is_newer(files.version, release.version) || is_newer(release.version, files.version)) {
        return fail("the update archive is signed as version " + files.version + ", not as the announced version " +
                    release.version);
    }
    return files;
}

Result<void> install_release(const UpdaterSettings& settings, const ReleaseFiles& files) {
    // The paths are empty when the running executable's location could not be found.
    if (settings.program.empty() || settings.library.empty()) return fail("the program's own path is unknown");
    if (system_managed(settings)) return fail(system_managed_text);
    // The library is written first. If writing the program fails, the library's temporary file is
    // removed and nothing has been replaced yet.
    auto library = TRY(write_beside(settings.library, files.library, 0644));
    auto program = write_beside(settings.program, files.program, 0755);
    if (!program) {
        ::unlink(library.c_str());
        return fail(program.error());
    }
    // The old library keeps a second name until the program is in place as well, so
    // that a failing second rename can put it back rather than leave a new library
    // beside an old program.
    std::optional<std::filesystem::path> kept;
    struct stat info{};
    // lstat does not follow links, so only a regular file gets a backup. The backup is a hard link
    // named after the temporary file plus ".old"; if linking fails, the install goes on without
    // it.
    const bool had_library = ::lstat(settings.library.c_str(), &info) == 0;
    if (had_library && S_ISREG(info.st_mode)) {
        std::filesystem::path backup = library.string() + ".old";
        if (::link(settings.library.c_str(), backup.c_str()) == 0) kept = std::move(backup);
    }
    // If the library rename fails, every temporary file is removed and both old files stay
    // untouched.
    if (::rename(library.c_str(), settings.library.c_str()) != 0) {
        const int error = errno;
        ::unlink(library.c_str());
        ::unlink(program->c_str());
        if (kept) ::unlink(kept->c_str());
        return fail(install_error(settings.library, error));
    }
    if (::rename(program->c_str(), settings.program.c_str()) != 0) {
        const int error = errno;
        // If the program rename fails, the old library is put back from its backup. If there was
        // no library before, the new one is removed.
        if (kept) {
            ::rename(kept->c_str(), settings.library.c_str());
        } else if (!had_library) {
            ::unlink(settings.library.c_str());
        }
        ::unlink(program->c_str());
        return fail(install_error(settings.program, error));
    }
    // After both renames succeed the backup is dropped. Each folder is then synced once, even when
    // both files share it.
    if (kept) ::unlink(kept->c_str());
    sync_folder(settings.library.parent_path());
    if (settings.program.parent_path() != settings.library.parent_path()) sync_folder(settings.program.parent_path());
    return {};
}

} // namespace tq::updater
