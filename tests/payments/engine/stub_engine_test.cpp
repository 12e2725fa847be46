// The engine against the node stub facilitator over HTTP, with exact-EVM payments a viem account
// signed: served once (one transfer in the stub's ledger), what the stub's settlements report turned
// into outcomes and freezes, and providers killed around the stub's settlement and restarted.
// Node and the pinned packages are required: a missing one fails the test.

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/x402/schemes/exact_evm.hpp"

namespace qel::payments::engine::test_engine {
namespace {

const std::string kEvmReq =
    R"({"scheme":"exact","network":"eip155:84532","amount":"10000","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
    R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}})";

uint64_t wall_now() { return rt::system_node_clock()->wall_ns(); }

struct StubEngine : EngineFixture {
    std::unique_ptr<test::StubFacilitatorProcess> stub;

    std::shared_ptr<facilitator::Facilitator> start_stub(std::vector<std::string> options) {
        stub = std::make_unique<test::StubFacilitatorProcess>();
        const auto ledger = dir.path / ("ledger-" + std::to_string(ledgers++));
        fs::create_directories(ledger);
        std::string error;
        EXPECT_TRUE(stub->start(ledger, options, error)) << error;
        http::HttpClientSettings s;
        s.runtime = rt->handle();
        return facilitator::HttpFacilitator::create(stub->base_url(), std::nullopt, s).value();
    }

    // A quote over the EVM requirements and the viem-signed payment for it.
    std::pair<PaymentQuote, x402::DecodedPaymentPayload> signed_payment(uint64_t now) {
        auto q = quote(kEvmReq, now, 600'000'000'000ULL);
        const auto auth = x402::exact_evm_authorization_params(q.quote_id, q.requirements.requirements, now,
                                                               q.expires_at_ns, test::kStubPayerAddress);
        auto td = x402::exact_evm_author(q.requirements.requirements, auth);
        EXPECT_TRUE(td.has_value());
        std::string error;
        const std::string sig = test::sign_typed_data(td->dump(), dir.path, error);
        EXPECT_FALSE(sig.empty()) << error;
        auto p = x402::PaymentPayload::decode(R"({"x402Version":2,"accepted":)" + kEvmReq + R"(,"payload":)" +
                                              x402::exact_evm_payload(auth, sig).dump() + "}");
        EXPECT_TRUE(p.has_value());
        return {std::move(q), std::move(*p)};
    }
    int ledgers = 0;
};

TEST_F(StubEngine, ServedOnceAndTheStubsReportsBecomeOutcomes) {
    struct Row {
        std::vector<std::string> options;
        std::string want;
        std::optional<std::string> frozen;
    };
    const Row rows[] = {
        {{}, "served", std::nullopt},
        {{"--delivered-delta", "1"}, "exception", std::nullopt},
        {{"--delivered-delta", "-1"}, "invalidated: amount_mismatch", "amount_mismatch"},
        {{"--settle-network", "eip155:8453"},
         "invalidated: rejected",
         "settlement reported on `eip155:8453`, quote is on `eip155:84532`"},
    };
    for (const auto& row : rows) {
        PaymentEngine engine(rt->handle(), config(start_stub(row.options)));
        const uint64_t now = wall_now();
        auto [q, p] = signed_payment(now);
        EXPECT_EQ(describe(pay(engine, q, p, now + 1)), row.want);
        EXPECT_EQ(stub->transfers(), 1);
        EXPECT_EQ(state().quotes.at(q.quote_id).frozen, row.frozen);
        if (row.want == "served") {
            auto again = pay(engine, q, p, now + 2);
            EXPECT_EQ(describe(again), "served");
            EXPECT_EQ(stub->transfers(), 1);
        }
    }
}

// Providers in child processes killed after the claim, during the stub's settlement (the transfer is
// in its ledger, the answer not yet sent), after the record and at random; a restarted provider with a
// 1 s stale window finishes each payment with one billing line and one transfer. Thirty rounds, in
// three runs of ten (each its own CTest run, so they spread over the suite's jobs).
struct StubEngineKill : StubEngine, ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Rounds, StubEngineKill, ::testing::Range(0, 3));

TEST_P(StubEngineKill, KilledAroundTheStubsSettlementAndRestarted) {
    constexpr int kRounds = 10;
    auto f = start_stub({"--settle-delay-ms", "400"});
    const auto registry_ref = *registry.registry_ref();
    std::mt19937 rng(11 + GetParam());
    for (int round = GetParam() * kRounds; round < (GetParam() + 1) * kRounds; ++round) {
        const uint64_t now = wall_now();
        auto [q, p] = signed_payment(now);
        const int before = stub->transfers();
        const int at = round % 4;  // 0 after claim, 1 during settle, 2 after record, 3 at random
        int log_lock = -1;
        if (at == 2) {
            log_lock = ::open((dir.path / "billing.jsonl.lock").c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_EQ(::flock(log_lock, LOCK_EX), 0);
        }
        auto run_child = [&](uint64_t stale, uint64_t t) -> pid_t {
            const pid_t pid = ::fork();
            if (pid != 0) return pid;
            auto crt = rt::Runtime::create({.worker_threads = 2});
            http::HttpClientSettings s;
            s.runtime = (*crt)->handle();
            auto c = config(facilitator::HttpFacilitator::create(stub->base_url(), std::nullopt, s).value());
            c.in_flight_stale_ns = stale;
            PaymentEngine engine((*crt)->handle(), c);
            for (int i = 0; i < 500; ++i) {
                auto r = rt::block_on((*crt)->handle(), engine.pay(q, p, t + i, VerificationTier::observed()));
                if (!r || !*r) _exit(2);
                if (outcome_status(**r) != "in_progress") _exit(outcome_status(**r) == "served" ? 0 : 1);
                // Paces the asks of an in-progress payment (500 at most).
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            _exit(3);
        };
        const pid_t a = run_child(300'000'000'000ULL, now + 1);
        ASSERT_GT(a, 0);
        for (int i = 0; i < 2000; ++i) {
            bool hit = false;
            if (at == 1) hit = stub->transfers() > before;
            if (at == 0 || at == 2) {
                auto s = load_store_file_now<EngineState>(dir.path / "state.json");
                if (s && s->quotes.contains(q.quote_id)) hit = at == 0 || s->quotes.at(q.quote_id).billing.has_value();
            }
            if (at == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));  // a seeded kill point in time
                hit = true;
            }
            if (hit) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the pace of the look for the kill point
        }
        ::kill(a, SIGKILL);
        int status = 0;
        ::waitpid(a, &status, 0);
        if (log_lock >= 0) ::close(log_lock);
        const pid_t b = run_child(1'000'000'000ULL, now + 2'000'000'000ULL);
        ASSERT_GT(b, 0);
        ::waitpid(b, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << " status " << status;
        EXPECT_EQ(stub->transfers(), before + 1) << round;
        auto s = load_store_file_now<EngineState>(dir.path / "state.json");
        ASSERT_TRUE(s) << s.error().to_string();
        auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
        ASSERT_TRUE(events);
        int lines = 0;
        for (const auto& e : *events) lines += e.quote_id == q.quote_id;
        EXPECT_EQ(lines, 1) << round;
        EXPECT_EQ(s->quotes.at(q.quote_id).billing->billing_event_id, (*events).back().billing_event_id);
    }
    (void)f;
    (void)registry_ref;
}

}  // namespace
}  // namespace qel::payments::engine::test_engine
