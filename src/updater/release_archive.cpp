/*
 * Reads a downloaded release archive from memory with libarchive, accepting only gzip-compressed
 * tar, and gathers the three known members into ReleaseFiles. Each header's name is matched
 * exactly against the three names, which picks the string to fill and its seen flag; any other
 * name fails at once, including a name with a folder part. That member's data is then appended in
 * chunks. After the last header, all three flags must be set, and the version text loses one final
 * line feed and must be visible ASCII.
 */
#include "updater/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <array>
#include <memory>

#include "core/owned.h"
#include "lib/program_files.h"

namespace tq::updater {
namespace {

constexpr const char* invalid_version_file = "the update archive's version file does not hold a version";

// libarchive may have no message for a failure, hence the fallback text.
std::string reason(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown error";
}

} // namespace

Result<ReleaseFiles> read_release_archive(std::string_view bytes) {
    const std::string not_an_archive = "the update is not a gzip-compressed tar archive";
    Owned<archive, archive_read_free> reader(archive_read_new());
    if (!reader) return fail("the update archive could not be read: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // An open failure is reported as not being an archive at all rather than as damage.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(not_an_archive);

    ReleaseFiles files;
    bool have_program = false;
    bool have_library = false;
    bool have_version = false;
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Statuses below ARCHIVE_WARN are failures, so a warning is let through. A failure on the
        // first header means the bytes are not a tar archive at all.
        if (status < ARCHIVE_WARN) {
            if (first) return fail(not_an_archive);
            return fail("the update archive is damaged: " + reason(reader.get()));
        }
        // The tar reader also takes archives that are not compressed at all.
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return fail(not_an_archive);

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        std::string* target = nullptr;
        bool* seen = nullptr;
        // The comparison is exact, so "./version" or "dir/version" falls to the unexpected-entry
        // branch.
        if (name == lib::program_file_name) {
            target = &files.program;
            seen = &have_program;
        } else if (name == lib::window_library_file_name) {
            target = &files.library;
            seen = &have_library;
        } else if (name == version_file_name) {
            target = &files.version;
            seen = &have_version;
        } else {
            return fail("the update archive holds an unexpected entry: " + name);
        }
        // A hard link arrives as a regular file that names another entry.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr) {
            return fail("the update archive's entry " + name + " is not a regular file");
        }
        // The seen flag refuses a second copy before any of its data is read.
        if (*seen) return fail("the update archive holds " + name + " more than once");
        *seen = true;

        // Data is copied in 64 KiB chunks. Program and library have no size cap here; only the
        // version is capped.
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const la_ssize_t read = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (read == 0) break;
            if (read < 0) return fail("the update archive is damaged: " + reason(reader.get()));
            target->append(buffer.data(), static_cast<std::size_t>(read));
            // The cap is checked after each append, so a 64-character version plus its line feed
            // (65 bytes) is already refused.
            if (target == &files.version && files.version.size() > max_version_file_bytes) {
                return fail(invalid_version_file);
            }
        }
    }
    if (!have_program) return fail(std::string("the update archive does not hold ") + lib::program_file_name);
    if (!have_library) return fail(std::string("the update archive does not hold ") + lib::window_library_file_name);
    if (!have_version) return fail(std::string("the update archive does not hold ") + version_file_name);
    // Only one line feed is removed, so "1.2.3\n\n" keeps a line feed and fails the test below.
    if (files.version.ends_with('\n')) files.version.pop_back();
    // Space, DEL, control characters (a CR among them) and bytes from 0x80 up all fail, whichever
    // way char is signed.
    if (files.version.empty() || !std::ranges::all_of(files.version, [](char c) { return c > ' ' && c < 0x7f; })) {
        return fail(invalid_version_file);
    }
    return files;
}

} // namespace tq::updater
