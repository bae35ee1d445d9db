// The chat's cryptography: wisp_sign's work (serialize, hash, sign with fresh auxiliary
// randomness) beside libsecp256k1's bare BIP-340 sign in the same run, and NIP-44 v2
// encryption and decryption of a 1 KB plaintext.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_BENCH=ON -DTQ_BUILD_WEB=OFF
//   ninja -C build-bench wisp_bench && build-bench/bench/wisp/wisp_bench
//
// Targets: SignEvent within 1.3x of BareSchnorrSign; at least 100,000 encryptions of
// 1 KB per second.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "wisp/crypto.h"

namespace {

constexpr const char* credential = "7f4c11a9742721d66e40e321ca50b682c27f7422190c14a187525e69e604836a";

const tq::wisp::ChatSigner& signer() {
    static auto made = tq::wisp::ChatSigner::from_credential(credential).value();
    return *made;
}

void BareSchnorrSign(benchmark::State& state) {
    secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32] = {7};
    if (secp256k1_context_randomize(context, seed) != 1) state.SkipWithError("randomize");
    auto secret = tq::wisp::from_hex(credential).value();
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(context, &keypair, secret.data()) != 1) state.SkipWithError("keypair");
    unsigned char message[32] = {1}, aux[32] = {2}, signature[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(context, signature, message, &keypair, aux));
        aux[0]++;
    }
    secp256k1_context_destroy(context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareSchnorrSign);

void SignEvent(benchmark::State& state) {
    tq::wisp::UnsignedEvent event;
    event.kind = 1;
    event.content = "Meeting moved to 15:00 — see the \"agenda\" thread.\nBring the numbers.";
    event.tags = {{"e", "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36", "", "root"},
                  {"p", "f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca"}};
    event.created_at = 1700000000;
    for (auto _ : state) {
        auto signed_event = signer().sign_event(event);
        benchmark::DoNotOptimize(signed_event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SignEvent);

void Encrypt1K(benchmark::State& state) {
    std::string plaintext(1024, 'm');
    for (auto _ : state) {
        auto payload = tq::wisp::nip44::encrypt(plaintext, signer().conversation_key());
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plaintext.size()));
}
BENCHMARK(Encrypt1K);

void Decrypt1K(benchmark::State& state) {
    std::string payload = tq::wisp::nip44::encrypt(std::string(1024, 'm'), signer().conversation_key()).value();
    for (auto _ : state) {
        auto plaintext = tq::wisp::nip44::decrypt(payload, signer().conversation_key());
        benchmark::DoNotOptimize(plaintext);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Decrypt1K);

} // namespace

BENCHMARK_MAIN();
