// Operator verification beside raw Ed25519, in the same run:
//   admin     a signed admin command through the verifier (payload rebuild, freshness, the one
//             signature, the replay guard) beside libsodium's crypto_sign_verify_detached of the same
//             payload;
//   ice3      an ICE commit with three signers (sentinel, freshness, cooldown class, payload rebuild,
//             the bundle, the replay guard) beside three raw verifies;
//   loop_step the source step of a signed command with its audit record and the journal append (the
//             link, the node's signature, the RedEX append and sync) beside one raw verify. The journal
//             lives on /dev/shm, so the figure is the CPU path; a disk adds its fsync on top.
// Each command is distinct (the replay guard would refuse a repeat); a pool of pre-signed commands is
// cycled and the verifier rebuilt, off the clock, when the pool wraps.
// Prints `RATIO zereos_verify/admin`, `RATIO zereos_verify/ice3` and `RATIO zereos_verify/loop_step`.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/runtime.hpp"
#include "zereos/signing.hpp"
#include "zereos/source_step.hpp"
#include "zereos/store.hpp"
#include "zereos/verifier.hpp"

namespace {

using namespace qel::zereos;
namespace zere = qel::zere;

constexpr size_t kPool = 4096;
constexpr uint64_t kNowMs = 1'767'225'600'000;

zere::EntityKeypair key(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    return zere::EntityKeypair::from_seed(seed);
}

struct Operators {
    std::array<zere::EntityKeypair, 3> keys{key(1), key(2), key(3)};
    OperatorRegistry registry() const {
        OperatorRegistry r;
        for (const auto& k : keys) r.insert(k.origin_hash(), k.entity_id());
        return r;
    }
};

OperatorSignature sign(const zere::EntityKeypair& k, const std::vector<uint8_t>& payload) {
    const auto s = k.sign(payload);
    return OperatorSignature{k.origin_hash(), std::vector<uint8_t>(s.begin(), s.end())};
}

// Distinct admin commands, stamps rising towards now (all fresh, none out of order).
struct AdminPool {
    Operators ops;
    std::vector<ev::SignedAdminCommand> cmds;
    std::vector<std::vector<uint8_t>> payloads;
    AdminPool() {
        for (size_t i = 0; i < kPool; ++i) {
            const uint64_t issued = kNowMs - kPool + i;
            AdminEvent e = admin::Cordon{1000 + i};
            payloads.push_back(admin_signing_payload(e, issued));
            cmds.push_back(ev::SignedAdminCommand{e, sign(ops.keys[0], payloads.back()), issued});
        }
    }
};

struct IcePool {
    Operators ops;
    std::vector<ev::IceCommit> commits;
    std::vector<std::vector<uint8_t>> payloads;
    IcePool() {
        const BlastHash hash =
            BlastRadius{{}, {}, {}, std::nullopt, 0.0f, {IceWarning{IceWarning::Kind::ThawHasNoFreezeToCancel}}}.hash();
        for (size_t i = 0; i < kPool; ++i) {
            const uint64_t issued = kNowMs - kPool + i;
            // ThawCluster has no cooldown class: every commit passes the cooldown check.
            payloads.push_back(ice_signing_payload(admin::ThawCluster{}, issued, hash));
            ev::IceCommit c{{}, admin::ThawCluster{}, hash, issued};
            for (const auto& k : ops.keys) c.signatures.push_back(sign(k, payloads.back()));
            commits.push_back(std::move(c));
        }
    }
};

const AdminPool& admin_pool() {
    static const AdminPool p;
    return p;
}
const IcePool& ice_pool() {
    static const IcePool p;
    return p;
}

void BM_VerifyAdmin(benchmark::State& state) {
    const auto& pool = admin_pool();
    auto v = std::make_unique<AdminVerifier>(OperatorPolicy::with_threshold(pool.ops.registry(), 1));
    size_t i = 0;
    for (auto _ : state) {
        if (i == kPool) {
            state.PauseTiming();
            v = std::make_unique<AdminVerifier>(OperatorPolicy::with_threshold(pool.ops.registry(), 1));
            i = 0;
            state.ResumeTiming();
        }
        if (!v->check_signed(pool.cmds[i++], kNowMs)) state.SkipWithError("refused");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawVerify(benchmark::State& state) {
    const auto& pool = admin_pool();
    const auto& pk = pool.ops.keys[0].entity_id();
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = pool.cmds[i];
        const auto& p = pool.payloads[i];
        i = (i + 1) % kPool;
        if (crypto_sign_verify_detached(c.signature.signature.data(), p.data(), p.size(), pk.data()) != 0)
            state.SkipWithError("raw verify failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_VerifyIce3(benchmark::State& state) {
    const auto& pool = ice_pool();
    auto v = std::make_unique<AdminVerifier>(OperatorPolicy::with_threshold(pool.ops.registry(), 3));
    size_t i = 0;
    for (auto _ : state) {
        if (i == kPool) {
            state.PauseTiming();
            v = std::make_unique<AdminVerifier>(OperatorPolicy::with_threshold(pool.ops.registry(), 3));
            i = 0;
            state.ResumeTiming();
        }
        if (!v->check_ice(pool.commits[i++], kNowMs)) state.SkipWithError("refused");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawVerify3(benchmark::State& state) {
    const auto& pool = ice_pool();
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = pool.commits[i];
        const auto& p = pool.payloads[i];
        i = (i + 1) % kPool;
        for (size_t k = 0; k < 3; ++k)
            if (crypto_sign_verify_detached(c.signatures[k].signature.data(), p.data(), p.size(),
                                            pool.ops.keys[k].entity_id().data()) != 0)
                state.SkipWithError("raw verify failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The source step of a runtime with a policy and a stored journal.
struct StoredStep {
    std::shared_ptr<qel::rt::Runtime> rt;
    std::shared_ptr<qel::rt::ManualClock> clock =
        std::make_shared<qel::rt::ManualClock>(1'000'000'000ULL, kNowMs* kNsPerMs);
    std::filesystem::path dir;
    std::shared_ptr<Journal> journal;
    std::unique_ptr<SourceStep> step;
    ClusterState state;

    explicit StoredStep(const OperatorRegistry& registry) {
        qel::rt::RuntimeOptions o;
        o.worker_threads = 1;
        o.thread_name = "bench-verify";
        rt = *qel::rt::Runtime::create(o);
        char tmpl[] = "/dev/shm/qel-bench-verify-XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        auto opened = Journal::open(StoreConfig{dir, key(0x44)}, 7, rt->handle(), clock);
        if (!opened) std::abort();
        journal = opened->first;
        step = std::make_unique<SourceStep>(7, clock, std::make_shared<FailureRecorder>(clock));
        step->set_verifier(std::make_shared<AdminVerifier>(OperatorPolicy::with_threshold(registry, 1)));
        step->set_audit_sink(std::make_shared<JournalAuditSink>(journal, nullptr));
    }
    ~StoredStep() {
        step.reset();
        journal.reset();
        rt->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_LoopStep(benchmark::State& state) {
    const auto& pool = admin_pool();
    auto s = std::make_unique<StoredStep>(pool.ops.registry());
    size_t i = 0;
    for (auto _ : state) {
        if (i == kPool) {
            state.PauseTiming();
            s = std::make_unique<StoredStep>(pool.ops.registry());
            i = 0;
            state.ResumeTiming();
        }
        s->step->handle(s->state, pool.cmds[i++]);
    }
    if (s->step->audit_ring().back().outcome.kind != AuditOutcome::Kind::Accepted) state.SkipWithError("refused");
    if (s->step->audit_ring().back().chain_pending) state.SkipWithError("the journal refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    (void)admin_pool();
    (void)ice_pool();
    qel::bench::RatioReporter reporter;
    benchmark::RegisterBenchmark("BM_VerifyAdmin", BM_VerifyAdmin)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RawVerify", BM_RawVerify)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_VerifyIce3", BM_VerifyIce3)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RawVerify3", BM_RawVerify3)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_LoopStep", BM_LoopStep)->Unit(benchmark::kMicrosecond);
    reporter.compare({"zereos_verify/admin", "BM_VerifyAdmin", "BM_RawVerify", "commands/s", "items_per_second", 0.85});
    reporter.compare({"zereos_verify/ice3", "BM_VerifyIce3", "BM_RawVerify3", "commits/s", "items_per_second", 0.85});
    reporter.compare({"zereos_verify/loop_step", "BM_LoopStep", "BM_RawVerify", "commands/s", "items_per_second", 0.5});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
