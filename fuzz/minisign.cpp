// Release signatures and the configured public key. The input is a signature (a
// minisign signature file, or its base64) and, after a NUL, the signed message; inputs
// starting with 'K' are a public key instead.
#include "fuzz_input.h"
#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::updater;
    std::string_view input = tq::fuzz::text_of(data, size);
    if (!input.empty() && input.front() == 'K') {
        (void)parse_public_key(input.substr(1));
        return 0;
    }
    // The key that signed the seed corpus; its secret half was thrown away.
    static const auto key = parse_public_key(
        "untrusted comment: minisign public key 2921F55BD4916552\n"
        "RWRSZZHUW/UhKb/SRUMAuxAuJVeDT5UwsjULzZXVDcWx3uE3NIw7mfPN\n");
    auto [signature, message] = tq::fuzz::split_at_nul(input);
    if (key) (void)verify(*key, signature, message);
    return 0;
}
