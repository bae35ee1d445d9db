// A downloaded release archive (after its signature checked out): gzip-compressed tar.
#include <algorithm>

#include "fuzz_input.h"
#include "updater/release_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto files = tq::updater::read_release_archive(tq::fuzz::text_of(data, size));
    if (!files) return 0;
    // An archive is only taken with a version the updater can compare: one short line of
    // visible ASCII.
    const std::string& version = files->version;
    if (version.empty() || version.size() > tq::updater::max_version_file_bytes ||
        !std::ranges::all_of(version, [](char c) { return c > ' ' && c < 0x7f; })) {
        __builtin_trap();
    }
    return 0;
}
