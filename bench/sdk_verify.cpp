// Delegated invocation verification: one verify of a 3-link chain (root -> machine -> gateway ->
// sub-agent) with its envelope, beside the four libsodium crypto_sign_verify_detached calls the same
// bytes need (three links and the leaf's envelope). Cases: a fresh verifier, one holding 50,000 live
// replay entries, and one that reloads a 64-floor revocation file before every check.
// Ratios: verifies/s over sets of four reference verifications/s. Prints `RATIO sdk_verify/chain3`,
// `RATIO sdk_verify/chain3_cache50k` and `RATIO sdk_verify/chain3_reload`.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "ratio.hpp"
#include "sdk/delegation/invocation_verifier.hpp"

namespace qel::sdk::delegation {
// Fills the replay cache as accepted calls would (the benchmark's own view of the verifier).
struct InvocationVerifierProbe {
    static void fill(InvocationVerifier& v, const EntityId& leaf, uint64_t first, std::size_t count, uint64_t now) {
        for (std::size_t i = 0; i < count; ++i) (void)v.admit_nonce(leaf, first + i, now);
    }
};
}  // namespace qel::sdk::delegation

namespace {

using namespace qel::sdk::delegation;
using qel::zere::Identity;

constexpr uint64_t kNow = 1'800'000'000;
constexpr std::size_t kRing = 8192;

Identity seeded(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *Identity::from_seed_bytes(seed);
}

struct Setup {
    Identity root = seeded(1), machine = seeded(2), gateway = seeded(3), agent = seeded(4);
    std::vector<uint8_t> chain_bytes, cap{'a', '/', 'b'}, args = std::vector<uint8_t>(64, 'x');
    std::vector<std::array<uint8_t, 80>> envelopes;
    std::filesystem::path store = std::filesystem::temp_directory_path() / "qel-bench-sdk-verify-floors.json";

    Setup() {
        const uint64_t t0 = kNow - 10;
        auto first = qel::zere::PermissionToken::issue_at(t0, root.keypair(), 0, machine.entity_id(), 0x0A,
                                                          gateway_channel_hash(), 3600, 4);
        auto second = qel::zere::PermissionToken::delegate_at(t0, *first, machine.keypair(), 0, gateway.entity_id(), 0x0A);
        auto third = qel::zere::PermissionToken::delegate_at(t0, *second, gateway.keypair(), 0, agent.entity_id(), 0x02);
        chain_bytes = DelegationChain::from_links({*first, *second, *third})->to_bytes();
        for (std::size_t i = 0; i < kRing; ++i)
            envelopes.push_back(DelegationSignatureEnvelope::sign(agent.keypair(), cap, args, kNow, i + 1).to_bytes());
        Floors floors;
        for (int i = 0; i < 64; ++i) {
            EntityId id{};
            id.fill(static_cast<uint8_t>(100 + i));
            floors[id] = 1;
        }
        std::FILE* f = std::fopen(store.c_str(), "wb");
        const std::string text = revocation_store::serialize(floors);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

std::unique_ptr<InvocationVerifier> make(bool reload, std::size_t prefill) {
    InvocationVerifier::Config c;
    c.root = setup().root.entity_id();
    c.envelope_skew_seconds = 60;
    if (reload) c.revocation_store_path = setup().store;
    auto v = std::make_unique<InvocationVerifier>(std::move(c));
    if (prefill) InvocationVerifierProbe::fill(*v, setup().machine.entity_id(), 1, prefill, kNow);
    return v;
}

void run(benchmark::State& state, bool reload, std::size_t prefill) {
    Setup& s = setup();
    auto v = make(reload, prefill);
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == kRing) {  // every nonce of the ring used: a fresh verifier
            state.PauseTiming();
            v = make(reload, prefill);
            i = 0;
            state.ResumeTiming();
        }
        auto r = v->verify_at(kNow, s.cap, s.args, s.chain_bytes, s.envelopes[i++]);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Verify_Chain3(benchmark::State& state) { run(state, false, 0); }
void BM_Verify_Chain3_Cache50k(benchmark::State& state) { run(state, false, 50000); }
void BM_Verify_Chain3_Reload(benchmark::State& state) { run(state, true, 0); }

// Reference: the four signature checks of the same call with libsodium.
void BM_Sodium_Verify4(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    Setup& s = setup();
    auto chain = *DelegationChain::from_bytes(s.chain_bytes);
    const auto env = *DelegationSignatureEnvelope::from_bytes(s.envelopes[0]);
    const auto signed_bytes = invoke_signing_bytes(s.cap, s.args, env.timestamp, env.nonce);
    std::vector<std::array<uint8_t, 105>> link_bytes;
    for (const auto& l : chain.links()) link_bytes.push_back(l.signed_bytes());
    for (auto _ : state) {
        int bad = 0;
        for (std::size_t k = 0; k < 3; ++k)
            bad |= crypto_sign_verify_detached(chain.links()[k].signature.data(), link_bytes[k].data(), 105,
                                               chain.links()[k].issuer.data());
        bad |= crypto_sign_verify_detached(env.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                           chain.leaf().data());
        benchmark::DoNotOptimize(bad);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Verify_Chain3);
BENCHMARK(BM_Verify_Chain3_Cache50k);
BENCHMARK(BM_Verify_Chain3_Reload);
BENCHMARK(BM_Sodium_Verify4);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"sdk_verify/chain3", "BM_Verify_Chain3", "BM_Sodium_Verify4", "verifies/s", "items_per_second", 0.8});
    reporter.compare({"sdk_verify/chain3_cache50k", "BM_Verify_Chain3_Cache50k", "BM_Sodium_Verify4", "verifies/s",
                      "items_per_second", 0.7});
    reporter.compare({"sdk_verify/chain3_reload", "BM_Verify_Chain3_Reload", "BM_Sodium_Verify4", "verifies/s",
                      "items_per_second", 0.5});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
