// The provider's quote-request allowance as a payer meets it, on two nodes on 127.0.0.1 with a small
// replay guard (a share of 4 live requests per caller): a payer looping past its own day limit asks
// for no quote its policy would hold, so it only ever sees its policy's answers and is paid on the
// next call once the operator raises the limit; a payer over the allowance (its share, or the whole
// guard full) gets the provider's typed refusal with when it lapses, and is quoted again once it has.

#include <set>

#include "payments/flow/fixtures_mesh.hpp"
#include "payments/flow/gateway_payer.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/flow/quote_service.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow::test_flow {
namespace {

constexpr uint64_t kGuardCapacity = 64;  // a share of 4

struct MeshAllowance : MeshPayFixture {
    std::shared_ptr<QuoteService> quotes;

    void SetUp() override {
        MeshPayFixture::SetUp();
        if (HasFatalFailure()) return;
        // The provider's services again, its quote service over a small guard.
        served.clear();
        QuoteIssueContext ctx;
        ctx.engine = engine;
        ctx.clock = clock;
        quotes = std::make_shared<QuoteService>(ctx, kGuardCapacity);
        auto q = zere::rpc::serve::serve_service(parts(b), std::string(kQuoteService), quote_service_handler(quotes));
        ASSERT_TRUE(q);
        served.push_back(std::move(*q));
        auto p = zere::rpc::serve::serve_service(parts(b), std::string(kPayService),
                                                 pay_service_handler(std::make_shared<const PayService>(ctx)));
        ASSERT_TRUE(p);
        served.push_back(std::move(*p));
    }

    std::filesystem::path policy_path() const { return dir.path / "spend.json"; }
    void set_day_limit(u128 max_per_day) {
        auto f = load_store_file_now<SpendPolicyFile>(policy_path());
        SpendPolicyFile file = f ? *f : SpendPolicyFile{};
        file.defaults.max_per_day = max_per_day;
        ASSERT_TRUE(save_store_file_now(policy_path(), file));
    }
    PayerFlowEngine flow() {
        return PayerFlowEngine(
            PayerFlowConfig{std::make_shared<const SpendPolicy>(
                                rt_->handle(), SpendPolicyConfig{policy_path(), PaymentProfile::DevTest, false}),
                            registry,
                            payer,
                            channel,
                            clock,
                            {}});
    }
    PaymentFlowOutcome pay(const PayerFlowEngine& f) {
        return run(f.pay(PaymentTarget{std::to_string(b->node_id()), "echo"}, terms({mock_entry()})));
    }
    uint64_t live_requests() {
        std::lock_guard lk(quotes->guard_mutex());
        return quotes->guard().caller_count(payer->entity_id());
    }
};

std::string kind_of(const PaymentFlowOutcome& o) {
    if (std::holds_alternative<outcome::Paid>(o.value)) return "paid";
    if (auto* a = std::get_if<outcome::RequiresApproval>(&o.value)) return "approval: " + a->reason;
    if (auto* d = std::get_if<outcome::Denied>(&o.value)) return "denied: " + d->message;
    return "unavailable: " + std::get<outcome::Unavailable>(o.value).message;
}

// 60 s of calls past the day limit (one every 2 s of the clock): each is held for approval with the
// one quote held for it while that quote is valid, never refused by the provider; raising the limit
// pays the next call.
TEST_F(MeshAllowance, PayerLoopingPastItsCapSeesOnlyItsPolicy) {
    set_day_limit(2000);  // two calls of 1000
    const auto f = flow();
    ASSERT_EQ(kind_of(pay(f)), "paid");
    ASSERT_EQ(kind_of(pay(f)), "paid");
    std::set<std::string> held;
    for (int i = 0; i < 30; ++i) {
        const auto o = pay(f);
        const auto* a = std::get_if<outcome::RequiresApproval>(&o.value);
        ASSERT_NE(a, nullptr) << "call " << i << ": " << kind_of(o);
        EXPECT_NE(a->reason.find("over max_per_day 2000"), std::string::npos) << a->reason;
        held.insert(a->quote_id);
        clock->advance(std::chrono::seconds(2));
    }
    // One quote per quote lifetime (60 s), and the provider's share never filled.
    EXPECT_LE(held.size(), 2u);
    EXPECT_LT(live_requests(), quotes->guard().caller_share());
    auto pending = run(SpendPolicy(rt_->handle(), SpendPolicyConfig{policy_path()}).pending());
    ASSERT_TRUE(pending);
    EXPECT_LE(pending->size(), 2u);

    set_day_limit(1'000'000);
    EXPECT_EQ(kind_of(pay(f)), "paid");
}

// Over the allowance (its share spent by quote requests of its own): the flow's answer says so and
// when it lapses, the gateway shows it as its own status, and the payer is quoted and paid once the
// lapse has passed.
TEST_F(MeshAllowance, ProviderRefusalOfAnOverAskingPayerIsTypedWithItsLapse) {
    for (uint64_t i = 0; i < quotes->guard().caller_share(); ++i)
        ASSERT_TRUE(run(channel->quote(payer->entity_id(), provider->entity_id(), capability, mock_entry())));
    auto raw = run(channel->quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    ASSERT_FALSE(raw);
    ASSERT_TRUE(raw.error().over_allowance) << raw.error().message;
    // The provider's own text, not the mesh call's status line around it.
    EXPECT_EQ(raw.error().message.rfind("this caller already holds its share (4) of the provider's", 0), 0u)
        << raw.error().message;
    EXPECT_TRUE(raw.error().retryable);
    ASSERT_TRUE(raw.error().over_allowance->lapses_in_ms);
    // The payer's requests live 30 s, and the guard keeps them 5 s more.
    EXPECT_GT(*raw.error().over_allowance->lapses_in_ms, 30'000u);
    EXPECT_LE(*raw.error().over_allowance->lapses_in_ms, 35'000u);

    const auto f = flow();
    const auto o = pay(f);
    const auto* down = std::get_if<outcome::Unavailable>(&o.value);
    ASSERT_NE(down, nullptr) << kind_of(o);
    ASSERT_TRUE(down->allowance_lapses_at_ns);
    const uint64_t lapse = *down->allowance_lapses_at_ns;
    EXPECT_GT(lapse, clock->wall_ns());
    EXPECT_LE(lapse, clock->wall_ns() + 35'000'000'000ULL);
    EXPECT_TRUE(down->retryable);
    const auto shown = to_gateway_outcome(o);
    const auto* gw = std::get_if<mcp::payer_outcome::Unavailable>(&shown.value);
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(gw->allowance_lapses_at_ns, lapse);
    EXPECT_EQ(gw->message.rfind("this caller already holds its share (4)", 0), 0u) << gw->message;

    clock->advance(std::chrono::nanoseconds(lapse - clock->wall_ns()));
    EXPECT_EQ(kind_of(pay(f)), "paid");
}

// The whole guard full (every place held by other callers, none of them over its share): the payer's
// refusal is the same typed answer with the provider's text and its lapse, the guard's earliest
// expiry; once that has passed the payer is quoted and paid.
TEST_F(MeshAllowance, FullGuardRefusalIsTypedWithItsLapse) {
    const uint64_t share = quotes->guard().caller_share();
    for (uint8_t c = 0; c < kGuardCapacity / share; ++c) {
        const zere::EntityKeypair other = seeded_keypair(static_cast<uint8_t>(100 + c));
        for (uint64_t i = 0; i < share; ++i) {
            QuoteRequest r;
            r.object = "qel.payment.quote_request@1";
            r.provider = provider->entity_id();
            r.caller = other.entity_id();
            r.capability = capability;
            r.template_hash = blake3_hex(mock_entry());
            r.issued_at_ns = clock->wall_ns();
            r.expires_at_ns = clock->wall_ns() + 30'000'000'000ULL + c;  // one caller's expire first
            r.nonce = "other-" + std::to_string(i);
            ASSERT_TRUE(r.sign(other));
            auto q = run(quotes->handle(QuoteWireRequest{b64_encode(*r.canonical_bytes()), b64_encode(mock_entry())},
                                        other.origin_hash()));
            ASSERT_TRUE(q) << q.error().message;
        }
    }
    ASSERT_EQ(live_requests(), 0u);
    auto raw = run(channel->quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    ASSERT_FALSE(raw);
    ASSERT_TRUE(raw.error().over_allowance) << raw.error().message;
    EXPECT_TRUE(raw.error().retryable);
    EXPECT_EQ(raw.error().message,
              "the provider's quote-request replay guard is at capacity (64) \u2014 refusing rather than forgetting a "
              "nonce that is still presentable; this refusal lapses in 35000 ms");

    const auto f = flow();
    const auto o = pay(f);
    const auto* down = std::get_if<outcome::Unavailable>(&o.value);
    ASSERT_NE(down, nullptr) << kind_of(o);
    ASSERT_TRUE(down->allowance_lapses_at_ns);
    EXPECT_EQ(*down->allowance_lapses_at_ns, clock->wall_ns() + 35'000'000'000ULL);
    EXPECT_EQ(down->message, raw.error().message);
    const auto shown = to_gateway_outcome(o);
    const auto* gw = std::get_if<mcp::payer_outcome::Unavailable>(&shown.value);
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(gw->allowance_lapses_at_ns, down->allowance_lapses_at_ns);

    clock->advance(std::chrono::nanoseconds(*down->allowance_lapses_at_ns - clock->wall_ns()));
    EXPECT_EQ(kind_of(pay(f)), "paid");
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
