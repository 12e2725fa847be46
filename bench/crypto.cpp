// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Crypto hot paths: BLAKE3 throughput beside libsodium's BLAKE2b on the same data, the Noise handshake
// beside the X25519 operations it has to do, and Ed25519 sign/verify.
// Ratios: BLAKE3 / BLAKE2b per size; handshakes / sets of the 7 X25519 operations of one handshake.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/noise.hpp"
#include "ratio.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace {

using namespace qel::crypto;

std::vector<uint8_t> data_of(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

void blake3_with(benchmark::State& state, Blake3Backend backend) {
    if (!blake3_force_backend(backend)) {
        state.SkipWithError("path not supported on this CPU");
        return;
    }
    const auto data = data_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(data));
    blake3_reset_backend();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Blake3(benchmark::State& state) {
    blake3_reset_backend();
    blake3_with(state, blake3_backend());
}
void BM_Blake3_Portable(benchmark::State& state) { blake3_with(state, Blake3Backend::portable); }
void BM_Blake3_Sse41(benchmark::State& state) { blake3_with(state, Blake3Backend::sse41); }

// Reference: libsodium's BLAKE2b-256 over the same bytes.
void BM_Blake2b_libsodium(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    const auto data = data_of(static_cast<size_t>(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        crypto_generichash(out, sizeof out, data.data(), data.size(), nullptr, 0);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define SIZES ->Arg(1024)->Arg(64 * 1024)->Arg(16 * 1024 * 1024)
BENCHMARK(BM_Blake3) SIZES;
BENCHMARK(BM_Blake3_Portable) SIZES;
BENCHMARK(BM_Blake3_Sse41) SIZES;
BENCHMARK(BM_Blake2b_libsodium) SIZES;

// One complete handshake, both sides, up to equal session keys. It costs 7 X25519 operations: the
// responder's public key from its static secret, two ephemeral public keys, and es and ee on each side.
void BM_NoiseHandshake(benchmark::State& state) {
    const auto responder = noise_generate_static_keypair();
    std::array<uint8_t, 32> psk{};
    psk.fill(3);
    const auto prologue = mesh_handshake_prologue(1, 2);
    for (auto _ : state) {
        auto init = build_noise_initiator(psk, responder.public_key(), prologue);
        auto resp = build_noise_responder(psk, responder.private_key(), prologue);
        auto m1 = init->write_message({});
        (void)resp->read_message(*m1);
        auto m2 = resp->write_message({});
        (void)init->read_message(*m2);
        auto a = std::move(*init).into_session_keys();
        auto b = std::move(*resp).into_session_keys();
        benchmark::DoNotOptimize(a->session_id ^ b->session_id);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["x25519_ops_per_handshake"] = 7;
}
BENCHMARK(BM_NoiseHandshake);

void BM_X25519_ScalarMult(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    uint8_t sk[32], pk[32], out[32];
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pk, sk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult(out, sk, pk));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_X25519_ScalarMult);

void BM_X25519_ScalarMultBase(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    uint8_t sk[32], pk[32];
    randombytes_buf(sk, sizeof sk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult_base(pk, sk));
        benchmark::DoNotOptimize(pk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_X25519_ScalarMultBase);

void BM_Ed25519Sign(benchmark::State& state) {
    const auto kp = qel::zere::EntityKeypair::generate();
    const auto msg = data_of(169);
    for (auto _ : state) benchmark::DoNotOptimize(kp.sign(msg));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
    const auto kp = qel::zere::EntityKeypair::generate();
    const auto msg = data_of(169);
    const auto sig = kp.sign(msg);
    for (auto _ : state) benchmark::DoNotOptimize(qel::zere::verify_ed25519(kp.entity_id(), msg, sig));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"1024", "65536", "16777216"})
        reporter.compare({std::string("crypto/blake3/") + size, std::string("BM_Blake3/") + size,
                          std::string("BM_Blake2b_libsodium/") + size, "bytes/s", "bytes_per_second"});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        // One handshake costs 4 variable-base and 3 fixed-base scalar multiplications.
        auto mult = reporter.value("BM_X25519_ScalarMult");
        auto base = reporter.value("BM_X25519_ScalarMultBase");
        std::optional<double> sets;
        if (mult && base && *mult > 0 && *base > 0) sets = 1.0 / (4.0 / *mult + 3.0 / *base);
        qel::bench::print_ratio("crypto/noise_handshake", reporter.value("BM_NoiseHandshake"), sets, "handshakes/s");
    });
}
