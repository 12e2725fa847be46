// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Crypto hot paths: BLAKE3 throughput beside libsodium's BLAKE2b on the same data, the bulk AEAD
// (crypto/aead.hpp, what seals and opens the mesh's packets) beside libcrypto's EVP interface called
// directly, and beside libsodium's IETF ChaCha20-Poly1305 (the same bytes), the Noise handshake beside
// the X25519 operations it has to do, and Ed25519 sign/verify.
// Ratios: BLAKE3 / BLAKE2b per size; our AEAD / the faster of raw EVP and libsodium per size (the limit
// on this machine), and raw EVP / libsodium, sealing with a fresh nonce and 56 bytes of AAD per message;
// handshakes / sets of the 7 X25519 operations of one handshake.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto/aead.hpp"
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

#define SIZES ->Arg(1024)->Arg(int64_t{64} * 1024)->Arg(int64_t{16} * 1024 * 1024)
BENCHMARK(BM_Blake3) SIZES;
BENCHMARK(BM_Blake3_Portable) SIZES;
BENCHMARK(BM_Blake3_Sse41) SIZES;
BENCHMARK(BM_Blake2b_libsodium) SIZES;

// Sealing messages of the given size in place, a fresh nonce per message, 56 bytes of AAD.
struct AeadInput {
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 7), buf, aad = std::vector<uint8_t>(56, 1);
    std::array<uint8_t, 16> tag{};
    std::array<uint8_t, 12> nonce{};
    uint64_t counter = 0;
    explicit AeadInput(size_t n) : buf(n, 0x5a) {}
    void next_nonce() {
        std::memcpy(nonce.data() + 4, &counter, 8);
        ++counter;
    }
};

void BM_AeadSeal(benchmark::State& state) {
    AeadInput in(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        in.next_nonce();
        benchmark::DoNotOptimize(aead_seal(in.key.data(), in.nonce.data(), in.aad.data(), in.aad.size(), in.buf.data(),
                                           in.buf.size(), in.buf.data(), in.tag.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Reference: libcrypto's EVP interface straight, one context made before the loop.
void BM_AeadSeal_EvpRaw(benchmark::State& state) {
    AeadInput in(static_cast<size_t>(state.range(0)));
    in.buf.push_back(0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, 1, nullptr);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        in.next_nonce();
        int len = 0;
        EVP_CipherInit_ex2(ctx, nullptr, in.key.data(), in.nonce.data(), 1, nullptr);
        EVP_CipherUpdate(ctx, nullptr, &len, in.aad.data(), static_cast<int>(in.aad.size()));
        EVP_CipherUpdate(ctx, in.buf.data(), &len, in.buf.data(), n);
        EVP_CipherFinal_ex(ctx, in.buf.data() + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.tag.data());
        benchmark::DoNotOptimize(in.tag.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// libsodium's IETF ChaCha20-Poly1305, detached, which sealed the packets before.
void BM_AeadSeal_libsodium(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    AeadInput in(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        in.next_nonce();
        unsigned long long tag_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(in.buf.data(), in.tag.data(), &tag_len, in.buf.data(),
                                                           in.buf.size(), in.aad.data(), in.aad.size(), nullptr,
                                                           in.nonce.data(), in.key.data());
        benchmark::DoNotOptimize(in.tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define AEAD_SIZES ->Arg(64)->Arg(1400)->Arg(8192)
BENCHMARK(BM_AeadSeal) AEAD_SIZES;
BENCHMARK(BM_AeadSeal_EvpRaw) AEAD_SIZES;
BENCHMARK(BM_AeadSeal_libsodium) AEAD_SIZES;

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
    for (const char* size : {"64", "1400", "8192"})
        reporter.compare({std::string("crypto/aead_evp_vs_libsodium/") + size,
                          std::string("BM_AeadSeal_EvpRaw/") + size, std::string("BM_AeadSeal_libsodium/") + size,
                          "bytes/s", "bytes_per_second"});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        // One handshake costs 4 variable-base and 3 fixed-base scalar multiplications.
        auto mult = reporter.value("BM_X25519_ScalarMult");
        auto base = reporter.value("BM_X25519_ScalarMultBase");
        std::optional<double> sets;
        if (mult && base && *mult > 0 && *base > 0) sets = 1.0 / (4.0 / *mult + 3.0 / *base);
        for (const char* size : {"64", "1400", "8192"}) {
            const std::string s = size;
            auto evp = reporter.value("BM_AeadSeal_EvpRaw/" + s, "bytes_per_second");
            auto sodium = reporter.value("BM_AeadSeal_libsodium/" + s, "bytes_per_second");
            std::optional<double> fastest = evp && sodium ? std::max(*evp, *sodium) : evp ? evp : sodium;
            qel::bench::print_ratio("crypto/aead_seal/" + s, reporter.value("BM_AeadSeal/" + s, "bytes_per_second"),
                                    fastest, "bytes/s");
        }
        qel::bench::print_ratio("crypto/noise_handshake", reporter.value("BM_NoiseHandshake"), sets, "handshakes/s");
    });
}
