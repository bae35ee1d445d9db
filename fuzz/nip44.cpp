// NIP-44 v2 payloads from chat relays. An input starting with '+' is a plaintext that
// must survive encryption and decryption unchanged; any other input is a payload.
#include "core/utf8.h"
#include "fuzz_input.h"
#include "wisp/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::wisp;
    static const Bytes32 key = [] {
        Bytes32 bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return bytes;
    }();
    std::string_view input = tq::fuzz::text_of(data, size);
    if (!input.empty() && input.front() == '+') {
        std::string_view plaintext = input.substr(1);
        Bytes32 nonce{};
        nonce[0] = static_cast<unsigned char>(size);
        auto payload = nip44::encrypt(plaintext, key, nonce);
        if (!payload) return 0;
        // Messages are text: only UTF-8 must come back as it went in (decryption
        // refuses anything else).
        auto back = nip44::decrypt(*payload, key);
        if (tq::utf8::valid(plaintext) && (!back || *back != plaintext)) __builtin_trap();
        return 0;
    }
    (void)nip44::decrypt(input, key);
    return 0;
}
