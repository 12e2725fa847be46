// The payments core's hot paths against what the same work costs done by hand:
// - billing_verify: BillingEvent::parse_verified of one log line, beside nlohmann parse + sorted
//   dump + the two BLAKE3 derivations + crypto_sign_verify_detached of the same bytes;
// - store_update: one locked update of a 50-quote engine state (a synced line appended, the state
//   compacted now and then), beside write_file_atomic of its bytes;
// - pay_mock: one PaymentEngine::pay on the mock facilitator, beside four such rewrites of the state
//   (one fsynced rewrite per state transition of a payment: claim, settle note, record, publication).
// - pay_long_run: 3,000 paid calls, the 3,000th against the 100th, and the state file's size after.
// Prints `RATIO payments/billing_verify`, `RATIO payments/store_update`, `RATIO payments/pay_mock`,
// `RATIO payments/pay_3000th_vs_100th` and `RATIO payments/state_after_3000`.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "payments/billing/event.hpp"
#include "payments/engine/engine.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/facilitator/mock.hpp"
#include "platform/fs.hpp"
#include "ratio.hpp"

namespace {

using namespace qel::payments;
namespace fs = std::filesystem;

qel::zere::EntityKeypair seeded(uint8_t b) {
    std::array<uint8_t, 32> seed{};
    seed.fill(b);
    return qel::zere::EntityKeypair::from_seed(seed);
}

const qel::zere::EntityKeypair& provider() {
    static const auto k = seeded(9);
    return k;
}

std::string event_line() {
    billing::BillingEvent e;
    e.object = "qel.billing.event@1";
    e.payer.fill(1);
    e.payee = provider().entity_id();
    e.capability = "7/echo";
    e.quote_id = std::string(64, 'a');
    e.idempotency_key = billing::derive_idempotency_key(e.payer, e.payee, e.capability, e.quote_id);
    e.billing_event_id = billing::billing_event_id_for(e.idempotency_key);
    e.transaction = "mock:" + std::string(64, 'b');
    e.verification_ref = std::string(64, 'c');
    e.network = "mock:qel";
    e.asset = "musd";
    e.amount = 1000;
    e.occurred_at_ns = 1'767'225'600'000'000'000ULL;
    (void)envelope::sign_envelope(e, provider());
    return *e.to_canonical_json();
}

void BM_BillingParseVerified(benchmark::State& state) {
    const std::string line = event_line();
    for (auto _ : state) {
        auto e = billing::BillingEvent::parse_verified(line);
        if (!e) state.SkipWithError("does not verify");
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BillingParseVerified);

void BM_NlohmannVerify(benchmark::State& state) {
    const std::string line = event_line();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(line);
        auto sig = *qel::hex_decode(v["signature"].get<std::string>());
        v.erase("signature");
        const std::string bytes = v.dump();
        qel::crypto::Blake3Hasher id;
        id.update("qel.billing.event@1.id").update(v["idempotency_key"].get<std::string>());
        benchmark::DoNotOptimize(id.finalize());
        qel::crypto::Blake3Hasher key;
        key.update("qel.payments.idempotency@1")
            .update(v["payer"].get<std::string>())
            .update(v["quote_id"].get<std::string>());
        benchmark::DoNotOptimize(key.finalize());
        const auto pk = *qel::hex_decode(v["payee"].get<std::string>());
        const int ok = crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   bytes.size(), pk.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannVerify);

// A state of 50 served quotes, each with one verification record and its billing event.
engine::EngineState fifty_quotes() {
    engine::EngineState s;
    const auto line = event_line();
    auto ev = *billing::BillingEvent::parse(line);
    auto ver = *engine::build_verification(provider(), {}, "q", std::string("tx"), engine::VerificationTier::observed(),
                                           engine::VerificationStatus::verified(), {std::nullopt, "mock"}, 1, {});
    for (int i = 0; i < 50; ++i) {
        engine::QuoteRecord r;
        const std::string id =
            qel::hex_encode(qel::crypto::blake3_hash({reinterpret_cast<const uint8_t*>(&i), sizeof i}));
        r.idempotency_key = ev.idempotency_key;
        r.payload_hash = id;
        r.capability = "7/echo";
        r.caller_hex = std::string(64, '1');
        r.requirements_b64 = std::string(180, 'A');
        r.payload_b64 = std::string(240, 'B');
        r.expires_at_ns = 1;
        r.served = true;
        r.chain.push_back(ver);
        r.billing = ev;
        r.billing_published = true;
        s.quotes[id] = std::move(r);
        s.consumed[id] = id;
        s.consumed_transactions["mock:qel|" + id] = id;
    }
    return s;
}

fs::path bench_dir() {
    static const fs::path d = [] {
        auto p = fs::temp_directory_path() / ("qel-bench-payments-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return d;
}

void BM_StoreUpdate50(benchmark::State& state) {
    const auto path = bench_dir() / "update.json";
    (void)save_store_file_now(path, fifty_quotes());
    uint64_t n = 0;
    for (auto _ : state) {
        auto lock = StoreLock::acquire_blocking(path);
        if (!lock) {
            state.SkipWithError("lock failed");
            break;
        }
        auto change = [&n](engine::EngineState& s) { s.quotes.begin()->second.in_flight_since_ns = ++n; };
        auto r = update_now<engine::EngineState>(*lock, path, change, true);
        if (!r) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreUpdate50)->UseRealTime();

void BM_WriteAtomic50(benchmark::State& state) {
    const auto path = bench_dir() / "raw.json";
    const std::string bytes = fifty_quotes().encode();
    for (auto _ : state) {
        auto w = qel::platform::write_file_atomic(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        if (!w) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAtomic50)->UseRealTime();

// pay() keeps up to 50 quotes in its state (a fresh state file every 50 payments); the reference
// rewrites a 25-quote state four times, the claim, the settle note, the record and the publication,
// each fsynced with its folder. The engine appends three lines to it: the claim (its sync left to the
// note's), the settle note and the booking (the first payment of a fresh file writes it whole); then it
// writes the billing line, which the reference leaves out, with the state's lock released, and the
// record's publication mark goes with the next payment's claim instead of a line of its own.
// The billing log is kept across the run (it only grows, as a provider's does).
void BM_PayMock(benchmark::State& state) {
    auto rt = *qel::rt::Runtime::create({.worker_threads = 2});
    const auto dir = bench_dir() / "pay";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto registry = registry::AssetRegistry::builtin_default(qel::zere::EntityId{});
    engine::EngineConfig c;
    c.registry = registry;
    c.registry_ref = *registry.registry_ref();
    c.provider = std::make_shared<qel::zere::EntityKeypair>(provider());
    c.state_path = dir / "state.json";
    c.billing_log_path = dir / "billing.jsonl";
    c.facilitator = std::make_shared<facilitator::MockFacilitator>();
    engine::PaymentEngine eng(rt->handle(), c);
    const std::string req_text =
        R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    auto req = *x402::PaymentRequirements::parse_validated(req_text);
    const auto payer = seeded(3);
    uint64_t i = 0;
    const uint64_t now = 1'767'225'600'000'000'000ULL;
    for (auto _ : state) {
        if (i % 50 == 0) {
            state.PauseTiming();
            fs::remove(c.state_path);
            state.ResumeTiming();
        }
        ++i;
        auto q = engine::PaymentQuote::new_unsigned(provider().entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                                    req, c.registry_ref, now + i, now + i + 60'000'000'000ULL);
        (void)engine::sign_quote(q, provider());
        auto p = *x402::PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + req_text +
                                               R"(,"payload":{"nonce":")" + std::to_string(i) + R"("}})");
        auto r = qel::rt::block_on(
            rt->handle(), eng.pay(std::move(q), std::move(p), now + i + 1, engine::VerificationTier::observed()));
        if (!r || !*r || (**r).index() != 0) state.SkipWithError("not served");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PayMock)->UseRealTime();

void BM_FourRewrites25(benchmark::State& state) {
    const auto path = bench_dir() / "four.json";
    auto s = fifty_quotes();
    while (s.quotes.size() > 25) s.quotes.erase(s.quotes.begin());
    const std::string bytes = s.encode();
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            auto w =
                qel::platform::write_file_atomic(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            if (!w) state.SkipWithError("write failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FourRewrites25)->UseRealTime();

// 3,000 paid calls on one provider, each redeemed as the paid-tool gate leaves it, at 10 calls a
// second of the engine's clock (600 quotes live at once: a quote lives 60 s): the mean time
// of calls 51 to 150 against that of calls 2,901 to 3,000 (their medians beside, for a loaded
// machine's outliers), and the state file's size at the end. A
// state that grew with the calls served would make the later calls slower.
void BM_PayMockLongRun(benchmark::State& state) {
    auto rt = *qel::rt::Runtime::create({.worker_threads = 2});
    const auto dir = bench_dir() / "long";
    auto registry = registry::AssetRegistry::builtin_default(qel::zere::EntityId{});
    engine::EngineConfig c;
    c.registry = registry;
    c.registry_ref = *registry.registry_ref();
    c.provider = std::make_shared<qel::zere::EntityKeypair>(provider());
    c.state_path = dir / "state.json";
    c.billing_log_path = dir / "billing.jsonl";
    c.facilitator = std::make_shared<facilitator::MockFacilitator>();
    const std::string req_text =
        R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    auto req = *x402::PaymentRequirements::parse_validated(req_text);
    const auto payer = seeded(3);
    const uint64_t t0 = 1'767'225'600'000'000'000ULL, apart = 100'000'000ULL;
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        engine::PaymentEngine eng(rt->handle(), c);
        double early_ns = 0, late_ns = 0;
        std::vector<double> early_all, late_all;
        for (uint64_t i = 0; i < 3000; ++i) {
            const uint64_t now = t0 + i * apart;
            auto q =
                engine::PaymentQuote::new_unsigned(provider().entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                                   req, c.registry_ref, now, now + 60'000'000'000ULL);
            (void)engine::sign_quote(q, provider());
            const std::string qid = q.quote_id;
            auto p = *x402::PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + req_text +
                                                   R"(,"payload":{"nonce":")" + std::to_string(i) + R"("}})");
            const auto start = std::chrono::steady_clock::now();
            auto r = qel::rt::block_on(
                rt->handle(), eng.pay(std::move(q), std::move(p), now + 1, engine::VerificationTier::observed()));
            auto redeemed = qel::rt::block_on(
                rt->handle(),
                update_store_file<engine::EngineState>(
                    rt->handle(), c.state_path, [&](engine::EngineState& s) { s.quotes.at(qid).redeemed = true; }));
            const double took =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            if (!r || !*r || (**r).index() != 0 || !redeemed) {
                state.SkipWithError("not served");
                return;
            }
            if (i >= 50 && i < 150) early_ns += took / 100;
            if (i >= 2900) late_ns += took / 100;
            if (i >= 50 && i < 150) early_all.push_back(took);
            if (i >= 2900) late_all.push_back(took);
        }
        std::sort(early_all.begin(), early_all.end());
        std::sort(late_all.begin(), late_all.end());
        state.counters["med_100"] = early_all[50];
        state.counters["med_3000"] = late_all[50];
        state.counters["ns_at_100"] = early_ns;
        state.counters["ns_at_3000"] = late_ns;
        state.counters["state_bytes"] = static_cast<double>(fs::file_size(c.state_path));
    }
}
BENCHMARK(BM_PayMockLongRun)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qel::bench::RatioReporter reporter;
    reporter.compare({"payments/billing_verify", "BM_BillingParseVerified", "BM_NlohmannVerify", "verifies/s",
                      "items_per_second", 0.6});
    reporter.compare({"payments/store_update", "BM_StoreUpdate50/real_time", "BM_WriteAtomic50/real_time", "updates/s",
                      "items_per_second", 0.7});
    reporter.compare({"payments/pay_mock", "BM_PayMock/real_time", "BM_FourRewrites25/real_time", "pays/s",
                      "items_per_second", 0.6});
    const int rc = qel::bench::run_with(argc, argv, reporter, [&reporter] {
        // The 3,000th paid call against the 100th (their times: higher is better, at least 0.67), and
        // 1 MiB against the state file's size after 3,000 calls (at least 1).
        const std::string run = "BM_PayMockLongRun/iterations:1/real_time";
        qel::bench::print_ratio("payments/pay_3000th_vs_100th", reporter.value(run, "ns_at_3000"),
                                reporter.value(run, "ns_at_100"), "ns/pay", 0.67, /*cost=*/true);
        qel::bench::print_ratio("payments/state_after_3000", reporter.value(run, "state_bytes"), 1048576.0, "bytes", 1,
                                /*cost=*/true);
    });
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return rc;
}
