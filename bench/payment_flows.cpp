// The payment flows' hot paths against the same work done by hand, in the same run:
// - quote_issue: issue_quote_now (admission, registry row, hashes, signature, canonical bytes) beside an
//   nlohmann sorted dump + libsodium sign + BLAKE3 of the same document;
// - gate_redeem: the MCP payment gate's redeem on a 50-quote engine state beside flock + read +
//   platform::write_file_atomic of its bytes;
// - mesh_pay: one mock payment over the mesh (quote, authoring, pay: the engine's claim, settle and
//   book, the billing line) beside two unary echo calls of the same bodies on the same nodes and the
//   payment's fsynced state rewrites done raw.
// Prints `RATIO payment_flows/quote_issue`, `RATIO payment_flows/gate_redeem`, `RATIO payment_flows/mesh_pay`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "mesh_pair.hpp"
#include "payments/engine/engine.hpp"
#include "payments/facilitator/mock.hpp"
#include "payments/flow/authoring.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/pay_service.hpp"
#include "platform/fs.hpp"
#include "ratio.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace {

using namespace qel;
using namespace qel::payments;
namespace fs = std::filesystem;

zere::EntityKeypair seeded(uint8_t b) {
    std::array<uint8_t, 32> seed{};
    seed.fill(b);
    return zere::EntityKeypair::from_seed(seed);
}

const std::string kEntry =
    R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";

fs::path bench_dir() {
    static const fs::path d = [] {
        auto p = fs::temp_directory_path() / ("qel-bench-flows-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return d;
}

engine::EngineConfig engine_config(const fs::path& dir) {
    auto registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    engine::EngineConfig c;
    c.registry = registry;
    c.registry_ref = *registry.registry_ref();
    c.provider = std::make_shared<zere::EntityKeypair>(seeded(9));
    c.state_path = dir / "state.json";
    c.billing_log_path = dir / "billing.jsonl";
    c.facilitator = std::make_shared<facilitator::MockFacilitator>();
    return c;
}

void BM_IssueQuote(benchmark::State& state) {
    auto rt = *rt::Runtime::create({.worker_threads = 1});
    auto eng = std::make_shared<engine::PaymentEngine>(rt->handle(), engine_config(bench_dir()));
    eng->register_terms("echo", {*x402::PaymentRequirements::parse_validated(kEntry)});
    auto clock = std::make_shared<rt::ManualClock>();
    flow::QuoteIssueContext ctx{engine::VerificationTier::observed(), eng, clock, 60'000'000'000ULL};
    const auto tmpl = *x402::PaymentRequirements::parse_validated(kEntry);
    const auto caller = seeded(3).entity_id();
    for (auto _ : state) {
        clock->advance(std::chrono::nanoseconds(1));
        // The quote service issues on the runtime thread it already runs on: no hop.
        auto q = flow::issue_quote_now(ctx, caller, "12/echo", tmpl);
        if (!q) state.SkipWithError("not issued");
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueQuote)->UseRealTime();

void BM_DumpSignHash(benchmark::State& state) {
    const auto kp = seeded(9);
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, kp.secret_bytes().data());
    nlohmann::json doc = {{"object", "qel.payment.quote@1"},
                          {"quote_id", std::string(64, 'a')},
                          {"provider", hex_encode(kp.entity_id())},
                          {"caller", std::string(64, '3')},
                          {"capability", "12/echo"},
                          {"requirements",
                           "eyJzY2hlbWUiOiJtb2NrIiwibmV0d29yayI6Im1vY2s6cWVsIiwiYW1vdW50IjoiMTAwMCIsImFzc2V0IjoibXVzZCI"
                           "sInBheVRvIjoicCIsIm1heFRpbWVvdXRTZWNvbmRzIjo2MH0="},
                          {"asset_registry", {{"version", "v1"}, {"hash", std::string(64, 'c')}}},
                          {"issued_at_ns", 1},
                          {"expires_at_ns", 2},
                          {"terms_hash", std::string(64, 'b')}};
    uint64_t n = 0;
    for (auto _ : state) {
        doc["issued_at_ns"] = ++n;
        const std::string bytes = doc.dump();
        crypto::Blake3Hasher h;
        h.update(bytes);
        benchmark::DoNotOptimize(h.finalize());
        uint8_t sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
        auto signed_doc = doc;
        signed_doc["signature"] = hex_encode(sig);
        benchmark::DoNotOptimize(signed_doc.dump());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DumpSignHash)->UseRealTime();

// 50 billed quotes for "12/echo" paid by one payer, none redeemed.
engine::EngineState fifty_billed(const zere::EntityKeypair& payer) {
    engine::EngineState s;
    for (int i = 0; i < 50; ++i) {
        engine::QuoteRecord r;
        r.capability = "12/echo";
        r.caller_hex = hex_encode(payer.entity_id());
        r.payload_hash = std::string(64, static_cast<char>('a' + i % 6));
        r.requirements_b64 = std::string(180, 'A');
        r.payload_b64 = std::string(240, 'B');
        r.served = true;
        billing::BillingEvent ev;
        ev.object = "qel.billing.event@1";
        ev.capability = "12/echo";
        ev.quote_id = std::to_string(i);
        ev.network = "mock:qel";
        ev.asset = "musd";
        ev.amount = 1000;
        ev.signature = zere::Signature{};
        r.billing = ev;
        r.billing_published = true;
        s.quotes["quote-" + std::to_string(i)] = std::move(r);
    }
    return s;
}

void BM_GateRedeem50(benchmark::State& state) {
    auto rt = *rt::Runtime::create({.worker_threads = 1});
    const auto dir = bench_dir() / "gate";
    fs::create_directories(dir);
    auto eng = std::make_shared<engine::PaymentEngine>(rt->handle(), engine_config(dir));
    const auto payer = seeded(3);
    const auto fresh = fifty_billed(payer);
    std::vector<std::vector<uint8_t>> sigs;
    for (int i = 0; i < 50; ++i) {
        const auto b = flow::invocation_binding_bytes("quote-" + std::to_string(i), "echo");
        auto s = payer.sign({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
        sigs.emplace_back(s.begin(), s.end());
    }
    flow::EnginePaymentGate gate(eng);
    uint64_t i = 0;
    for (auto _ : state) {
        if (i % 50 == 0) {
            state.PauseTiming();
            (void)save_store_file_now(dir / "state.json", fresh);
            state.ResumeTiming();
        }
        const int k = static_cast<int>(i++ % 50);
        auto r = rt::block_on(rt->handle(), gate.redeem("echo", "quote-" + std::to_string(k), sigs[k]));
        if (!r || !std::holds_alternative<flow::GateAdmitted>(*r)) state.SkipWithError("not admitted");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateRedeem50)->UseRealTime();

void BM_FlockReadWrite50(benchmark::State& state) {
    const auto dir = bench_dir() / "raw";
    fs::create_directories(dir);
    const auto path = dir / "state.json";
    const std::string bytes = fifty_billed(seeded(3)).encode();
    (void)platform::write_file_atomic(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    const std::string lock_path = (dir / "state.json.lock").string();
    for (auto _ : state) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(fd, LOCK_EX);
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        benchmark::DoNotOptimize(text);
        auto w = platform::write_file_atomic(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (!w) state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlockReadWrite50)->UseRealTime();

struct MeshSetup {
    bench::MeshPair pair{2};
    std::shared_ptr<engine::PaymentEngine> engine;
    std::vector<zere::rpc::serve::ServeHandle> served;
    std::optional<zere::rpc::serve::ServeHandle> echo;
    std::shared_ptr<flow::ZerePaymentChannel> channel;
    std::shared_ptr<const zere::EntityKeypair> payer;  // A's own identity: a quote goes only to its caller's node
    std::string capability, error;
    fs::path dir = bench_dir() / "mesh";

    MeshSetup() {
        if (!pair.up()) {
            error = pair.error;
            return;
        }
        fs::create_directories(dir);
        payer = std::make_shared<const zere::EntityKeypair>(pair.a->identity());
        engine = std::make_shared<engine::PaymentEngine>(pair.rt_b->handle(), engine_config(dir));
        engine->register_terms("echo", {*x402::PaymentRequirements::parse_validated(kEntry)});
        flow::QuoteIssueContext ctx{engine::VerificationTier::observed(), engine, rt::system_node_clock(),
                                    60'000'000'000ULL};
        auto s = flow::serve_payment_services(pair.b, ctx);
        if (!s) {
            error = s.error().to_string();
            return;
        }
        served = std::move(*s);
        auto e = zere::rpc::serve::serve_service(
            zere::rpc::RpcNodeParts::of(*pair.b), "bench.echo",
            zere::rpc::unary_handler([](zere::rpc::RpcCallContext ctx) -> rt::Task<zere::rpc::UnaryOutcome> {
                zere::rpc::RpcResponse r;
                r.body = ctx.request.body;
                co_return r;
            }));
        if (!e) {
            error = e.error().to_string();
            return;
        }
        echo = std::move(*e);
        channel = std::make_shared<flow::ZerePaymentChannel>(pair.a, payer, rt::system_node_clock());
        capability = std::to_string(pair.b->node_id()) + "/echo";
    }
    ~MeshSetup() {
        served.clear();
        echo.reset();
    }
};

MeshSetup& mesh() {
    static MeshSetup s;
    return s;
}

rt::Task<std::string> one_payment(MeshSetup& s) {
    auto q =
        co_await s.channel->quote(s.payer->entity_id(), s.engine->config().provider->entity_id(), s.capability, kEntry);
    if (!q) co_return q.error().message;
    auto decoded = flow::quote_from_signed_bytes(*q);
    if (!decoded) co_return decoded.error().to_string();
    flow::PayerContext payer{{}, s.payer->entity_id()};
    auto p = co_await flow::author_payment(payer, *decoded, flow::PaymentFlowKind::Mesh);
    if (!p) co_return p.error().to_string();
    auto r = co_await s.channel->pay(*q, p->bytes);
    if (!r) co_return r.error().message;
    co_return std::string(r->status());
}

void BM_MeshPay(benchmark::State& state) {
    MeshSetup& s = mesh();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    uint64_t i = 0;
    for (auto _ : state) {
        if (i++ % 50 == 0) {
            state.PauseTiming();
            fs::remove(s.dir / "state.json");
            state.ResumeTiming();
        }
        auto r = rt::block_on(s.pair.rt_a->handle(), one_payment(s));
        if (!r || *r != "served") return state.SkipWithError(r ? r->c_str() : "block_on");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeshPay)->UseRealTime();

// Two echo calls with the bodies of a quote and a pay request, and the four fsynced rewrites of a
// 25-quote state (one per state transition of a payment: claim, settle note, record, publication)
// plus the billing line's fdatasynced append, done raw. The engine books and publishes in one
// rewrite and leaves the claim's folder sync to the settle note's.
void BM_TwoEchoesAndRewrites(benchmark::State& state) {
    MeshSetup& s = mesh();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const auto client = zere::rpc::ZereRpc::for_node(*s.pair.a);
    auto wire = s.channel->build_quote_request(s.payer->entity_id(), s.engine->config().provider->entity_id(),
                                               s.capability, kEntry);
    const Bytes quote_body = Bytes::copy_from(flow::to_json(*wire));
    const Bytes pay_body =
        Bytes::copy_from(flow::to_json(flow::PayWireRequest{std::string(900, 'Q'), std::string(420, 'P')}));
    auto st = fifty_billed(*s.payer);
    while (st.quotes.size() > 25) st.quotes.erase(st.quotes.begin());
    const std::string bytes = st.encode();
    const auto path = s.dir / "raw.json";
    const std::string log_path = (s.dir / "raw.jsonl").string();
    const std::string line = std::string(700, 'L') + "\n";
    for (auto _ : state) {
        auto a = rt::block_on(s.pair.rt_a->handle(), client.call(s.pair.b->node_id(), "bench.echo", quote_body));
        auto b = rt::block_on(s.pair.rt_a->handle(), client.call(s.pair.b->node_id(), "bench.echo", pay_body));
        if (!a || !*a || !b || !*b) return state.SkipWithError("echo failed");
        for (int k = 0; k < 4; ++k) {
            auto w = platform::write_file_atomic(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            if (!w) state.SkipWithError("write failed");
        }
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            state.SkipWithError("append failed");
        ::fdatasync(fd);
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoEchoesAndRewrites)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qel::bench::RatioReporter reporter;
    reporter.compare({"payment_flows/quote_issue", "BM_IssueQuote/real_time", "BM_DumpSignHash/real_time", "quotes/s",
                      "items_per_second", 0.5});
    reporter.compare({"payment_flows/gate_redeem", "BM_GateRedeem50/real_time", "BM_FlockReadWrite50/real_time",
                      "redeems/s", "items_per_second", 0.6});
    reporter.compare({"payment_flows/mesh_pay", "BM_MeshPay/real_time", "BM_TwoEchoesAndRewrites/real_time", "pays/s",
                      "items_per_second", 0.6});
    const int rc = qel::bench::run_with(argc, argv, reporter, [] {});
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return rc;
}
