// A downloaded release archive (after its signature checked out): gzip-compressed tar.
#include "fuzz_input.h"
#include "updater/release_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tq::updater::read_release_archive(tq::fuzz::text_of(data, size));
    return 0;
}
