// The payer flow engine against an in-process provider: a real payment engine (scripted facilitator)
// behind a channel that issues real signed quotes and can be told to answer, tamper or fail instead.
// Covers the terms and entry choice, the quote checks in order, the answers of the pay service with
// their releases, approvals, receipts, the invocation signature and the re-presentation of a payment
// whose answer never arrived.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/flow/spend_gate.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow {

void PrintTo(const PaymentFlowOutcome& o, std::ostream* os) {
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, outcome::Paid>)
            *os << "Paid " << v.quote_id << " " << v.receipt.dump();
        else if constexpr (std::is_same_v<T, outcome::RequiresApproval>)
            *os << "RequiresApproval " << v.quote_id << " " << v.reason;
        else if constexpr (std::is_same_v<T, outcome::Denied>)
            *os << "Denied " << v.message;
        else
            *os << "Unavailable " << v.message << " retryable " << v.retryable;
        },
        o.value);
}

namespace payer_flow_test {

namespace te = engine::test_engine;

constexpr std::string_view kEchoCap = "echo";

std::string mock_entry(const std::string& amount = "5") {
    return R"({"scheme":"mock","network":"mock:qel","amount":")" + amount +
           R"(","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})";
}

x402::ValidatedRequirements entry_of(const std::string& text) {
    auto r = x402::PaymentRequirements::parse_validated(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value();
}

// The provider's side: issues quotes on its engine, pays through it, or does what the test scripted.
class ProviderChannel final : public PaymentChannel {
public:
    ProviderChannel(std::shared_ptr<const engine::PaymentEngine> engine, std::shared_ptr<rt::NodeClock> clock)
        : engine_(std::move(engine)), clock_(std::move(clock)) {}

    rt::Task<Result<std::string, PaymentChannelError>> quote(zere::EntityId caller, zere::EntityId,
                                                             std::string capability, std::string tmpl) override {
        ++quotes;
        if (quote_error) co_return std::unexpected(*quote_error);
        if (quote_override) co_return *quote_override;
        auto entry = x402::PaymentRequirements::parse_validated(tmpl);
        if (!entry) co_return std::unexpected(PaymentChannelError{entry.error().render(), false});
        QuoteIssueContext ctx{engine::VerificationTier::observed(), engine_, clock_, 60'000'000'000ULL};
        auto bytes = co_await issue_quote(ctx, caller, capability, *entry);
        if (!bytes) co_return std::unexpected(PaymentChannelError{bytes.error().message, false});
        if (tamper_quote) co_return tamper_quote(*bytes);
        co_return *bytes;
    }

    rt::Task<Result<PayResponse, PaymentChannelError>> pay(std::string quote_bytes, std::string payload) override {
        ++pays;
        payloads.push_back(payload);
        if (!answers.empty()) {
            auto a = answers.front();
            answers.pop_front();
            co_return a;
        }
        auto quote = quote_from_signed_bytes(quote_bytes);
        if (!quote) co_return PayResponse{pay::Rejected{"quote invalid: " + quote.error().to_string()}};
        auto decoded = x402::PaymentPayload::decode(payload);
        if (!decoded) co_return PayResponse{pay::Rejected{decoded.error().render()}};
        auto out = co_await engine_->pay(*quote, *decoded, clock_->wall_ns(), engine::VerificationTier::observed());
        if (!out) co_return PayResponse{pay::Failure{false, out.error().to_string()}};
        PayResponse r{pay::Failure{false, "unmapped"}};
        if (auto* s = std::get_if<engine::Served>(&*out)) {
            r = PayResponse{pay::Served{*s->billing.to_canonical_json(), s->billing.transaction}};
        } else if (auto* rej = std::get_if<engine::Rejected>(&*out)) {
            r = PayResponse{pay::Rejected{rej->reason.to_string()}};
        } else if (std::holds_alternative<engine::InProgress>(*out)) {
            r = PayResponse{pay::InProgress{}};
        }
        if (lose_answer) co_return std::unexpected(PaymentChannelError{"lost the answer", true});
        co_return r;
    }

    std::shared_ptr<const engine::PaymentEngine> engine_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::atomic<int> quotes{0}, pays{0};
    std::vector<std::string> payloads;
    std::deque<Result<PayResponse, PaymentChannelError>> answers;
    std::optional<PaymentChannelError> quote_error;
    std::optional<std::string> quote_override;
    std::function<std::string(const std::string&)> tamper_quote;
    bool lose_answer = false;
};

struct PayerFlowTest : te::EngineFixture {
    std::shared_ptr<engine::PaymentEngine> provider_engine;
    std::shared_ptr<ProviderChannel> channel;
    std::shared_ptr<SpendPolicy> policy;
    std::shared_ptr<const zere::EntityKeypair> me = std::make_shared<zere::EntityKeypair>(te::seeded_keypair(3));
    std::string node = "7";

    void SetUp() override {
        clock->set_wall_ns(1'800'000'000'000'000'000ULL);
        provider_engine = std::make_shared<engine::PaymentEngine>(rt->handle(), config());
        channel = std::make_shared<ProviderChannel>(provider_engine, clock);
        policy = std::make_shared<SpendPolicy>(
            rt->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::DevTest, false});
    }

    std::string capability_id() const { return node + "/" + std::string(kEchoCap); }

    // Terms of `capability_id()` offering `entries` (raw texts), registered with the provider's engine.
    std::string terms(const std::vector<std::string>& entries, std::string object = "qel.pricing.terms@1") {
        PricingTerms t;
        t.object = std::move(object);
        t.provider = provider->entity_id();
        t.capability = capability_id();
        for (const auto& e : entries) t.accepts.push_back(entry_of(e));
        t.asset_registry = *registry.registry_ref();
        provider_engine->register_terms(capability_id(), t.accepts);
        auto bytes = t.canonical_bytes();
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or("");
    }

    // An entry of a real network (Base's USDC), which no policy enables by default.
    static constexpr const char* kRealEvmEntry =
        R"({"scheme":"exact","network":"eip155:8453","amount":"5","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
    // An EVM signer that answers every request with `answer` (a parameter of the coroutine, so the
    // answer lives in its frame, not in the lambda).
    static rt::Task<SignResult> answer_with(SignResult answer) { co_return answer; }
    static SignerMap evm_signer_answering(SignResult answer) {
        SignerMap signers;
        signers["eip155"] = std::make_shared<EvmCallbackSigner>(
            "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf", [answer](nlohmann::json) { return answer_with(answer); });
        return signers;
    }

    PayerFlowEngine engine(std::shared_ptr<const zere::EntityKeypair> identity = nullptr, SignerMap signers = {}) {
        return PayerFlowEngine(
            PayerFlowConfig{policy, registry, identity ? identity : me, channel, clock, std::move(signers)});
    }

    PaymentFlowOutcome run(const PayerFlowEngine& e, const std::string& terms_text) {
        return rt::block_on(rt->handle(), e.pay(PaymentTarget{node, std::string(kEchoCap)}, terms_text)).value();
    }

    SpendPolicyFile spend_file() {
        if (!std::filesystem::exists(dir.path / "spend.json")) return {};
        std::ifstream in(dir.path / "spend.json");
        std::stringstream ss;
        ss << in.rdbuf();
        auto f = SpendPolicyFile::decode(ss.str());
        EXPECT_TRUE(f.has_value());
        return f.value_or(SpendPolicyFile{});
    }
};

template <class T>
T as(const PaymentFlowOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<T>(o.value)) << "outcome index " << o.value.index();
    static const T empty{};
    return std::holds_alternative<T>(o.value) ? std::get<T>(o.value) : empty;
}

TEST_F(PayerFlowTest, PaysMockEntryWithVerifiedReceiptAndSignature) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    const auto out = run(e, t);
    const auto& paid = as<outcome::Paid>(out);
    ASSERT_FALSE(paid.quote_id.empty());
    EXPECT_EQ(paid.receipt["quote_id"], paid.quote_id);
    EXPECT_EQ(paid.receipt.begin().key(), "billing_event");
    ASSERT_TRUE(paid.receipt["billing_event"].is_string()) << paid.receipt.dump();
    auto ev = billing::BillingEvent::parse_verified(paid.receipt["billing_event"].get<std::string>());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->payer, me->entity_id());
    EXPECT_TRUE(paid.receipt["transaction"].is_string());
    ASSERT_TRUE(paid.invocation_signature.has_value());
    const auto binding = invocation_binding_bytes(paid.quote_id, kEchoCap);
    EXPECT_TRUE(
        me->verify({reinterpret_cast<const uint8_t*>(binding.data()), binding.size()}, *paid.invocation_signature));
    // The booking stays, the payment is no longer held.
    const auto f = spend_file();
    ASSERT_TRUE(f.reservations.contains(paid.quote_id));
    EXPECT_FALSE(f.reservations.at(paid.quote_id).payload_b64.has_value());
    EXPECT_EQ(channel->quotes.load(), 1);
    EXPECT_EQ(scripted->settles.load(), 1);

    // A public-only identity pays without an invocation signature.
    const auto pub = std::make_shared<zere::EntityKeypair>(zere::EntityKeypair::public_only(me->entity_id()));
    const auto out2 = run(engine(pub), t);
    EXPECT_FALSE(as<outcome::Paid>(out2).invocation_signature.has_value());
}

TEST_F(PayerFlowTest, RefusesInvalidTermsAndUnsettleableEntries) {
    const std::string evm =
        R"({"scheme":"exact","network":"eip155:8453","amount":"5","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60})";
    const std::string sol =
        R"({"scheme":"exact","network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","amount":"5","asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","payTo":"So1","maxTimeoutSeconds":60})";
    const auto e = engine();
    EXPECT_EQ(as<outcome::Denied>(run(e, terms({}))).message,
              "announced pricing terms are invalid: envelope field invalid: qel.pricing.terms@1 with an empty "
              "accepts[] prices nothing");
    const auto v2 = as<outcome::Denied>(run(e, terms({mock_entry()}, "qel.pricing.terms@2"))).message;
    EXPECT_TRUE(v2.starts_with("announced pricing terms are invalid: ")) << v2;
    EXPECT_NE(v2.find("version"), std::string::npos) << v2;
    EXPECT_EQ(as<outcome::Denied>(run(e, "{not json")).message.rfind("announced pricing terms are invalid: ", 0), 0u);
    EXPECT_EQ(as<outcome::Denied>(run(e, terms({sol, evm}))).message,
              "no settleable accepts[] entry: terms offer [\"(exact, solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp)\", "
              "\"(exact, eip155:8453)\"]; this caller settles mock:* always and exact/eip155 when a signer is "
              "configured");
    // The order of accepts decides: the mock entry after an unsettleable one is chosen.
    const auto paid = as<outcome::Paid>(run(e, terms({sol, mock_entry()})));
    EXPECT_FALSE(paid.quote_id.empty());
    EXPECT_EQ(channel->quotes.load(), 1);
}

TEST_F(PayerFlowTest, QuoteChecksInOrder) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    const auto other = te::seeded_keypair(44);
    const auto ref = *registry.registry_ref();
    const uint64_t now = clock->wall_ns();
    auto signed_quote = [&](zere::EntityId caller, std::string cap, std::string entry, uint64_t expires,
                            const zere::EntityKeypair& signer, zere::EntityId prov) {
        auto q = PaymentQuote::new_unsigned(prov, caller, cap, std::nullopt, entry_of(entry), ref, now - 10, expires);
        EXPECT_TRUE(engine::sign_quote(q, signer));
        return *quote_canonical_bytes(q);
    };
    const std::string reordered =
        R"({"network":"mock:qel","scheme":"mock","amount":"5","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})";
    struct Case {
        std::string name;
        std::string bytes;
        PaymentFlowOutcome want;
    };
    const uint64_t later = now + 1'000'000'000ULL;
    const Case cases[] = {
        {"other caller",
         signed_quote(other.entity_id(), capability_id(), mock_entry(), later, *provider, provider->entity_id()),
         {outcome::Denied{"quote was issued to a different caller"}}},
        {"other capability",
         signed_quote(me->entity_id(), "7/other", mock_entry(), later, *provider, provider->entity_id()),
         {outcome::Denied{"quote binds a different capability"}}},
        {"other provider",
         signed_quote(me->entity_id(), capability_id(), mock_entry(), later, other, other.entity_id()),
         {outcome::Denied{"quote provider does not match the announced terms provider"}}},
        {"entry written differently",
         signed_quote(me->entity_id(), capability_id(), reordered, later, *provider, provider->entity_id()),
         {outcome::Denied{"quote deviates from the announced terms — never pay more than discovery showed"}}},
        {"expires now",
         signed_quote(me->entity_id(), capability_id(), mock_entry(), now, *provider, provider->entity_id()),
         {outcome::Unavailable{"provider quote arrived already expired", true}}},
    };
    for (const auto& c : cases) {
        channel->quote_override = c.bytes;
        EXPECT_EQ(run(e, t), c.want) << c.name;
    }
    // A flipped byte in the quote bytes fails verification; nothing is paid.
    channel->quote_override.reset();
    channel->tamper_quote = [](const std::string& b) {
        std::string s = b;
        auto at = s.find("\"signature\":\"");
        if (at != std::string::npos) s[at + 13] = s[at + 13] == '0' ? '1' : '0';
        return s;
    };
    const auto m = as<outcome::Denied>(run(e, t)).message;
    EXPECT_TRUE(m.starts_with("provider quote failed verification: ")) << m;
    EXPECT_EQ(channel->pays.load(), 0);
    EXPECT_TRUE(spend_file().reservations.empty());
    // A failed quote call carries the channel's error.
    channel->tamper_quote = nullptr;
    channel->quote_error = PaymentChannelError{"no route to 7", true};
    EXPECT_EQ(run(e, t), (PaymentFlowOutcome{outcome::Unavailable{"no route to 7", true}}));
}

TEST_F(PayerFlowTest, PayAnswersMapAndReleaseOnMockNetworks) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    struct Case {
        std::string name;
        PayResponse answer;
        PaymentFlowOutcome want;
        bool released;  // the reservation was given back
        bool held;      // the payment stays attached for the next run
    };
    const Case cases[] = {
        {"pending tier",
         {pay::PendingTier{"Observed", "Final"}},
         {outcome::Unavailable{"settled but confidence pending (reached Observed, provider requires Final)", true}},
         false,
         true},
        {"rejected",
         {pay::Rejected{"facilitator verify rejected: x"}},
         {outcome::Denied{"provider rejected the payment: facilitator verify rejected: x"}},
         true,
         false},
        {"invalidated",
         {pay::Invalidated{"Reorg"}},
         {outcome::Unavailable{"payment invalidated: Reorg", false}},
         false,
         false},
        {"exception",
         {pay::Exception{"Overpayment"}},
         {outcome::Unavailable{"verification exception (Overpayment) — provider policy handles manually", false}},
         false,
         false},
        {"in progress",
         {pay::InProgress{}},
         {outcome::Unavailable{"another attempt on this quote is in flight", true}},
         false,
         true},
        {"failure",
         {pay::Failure{false, "facilitator down"}},
         {outcome::Unavailable{"facilitator down", false}},
         true,
         true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.path / "spend.json");
        channel->answers.push_back(c.answer);
        const int quotes_before = channel->quotes.load();
        EXPECT_EQ(run(e, t), c.want) << c.name;
        ASSERT_EQ(channel->quotes.load(), quotes_before + 1) << c.name;
        const auto f = spend_file();
        EXPECT_EQ(f.reservations.empty(), c.released) << c.name;
        if (!c.released) {
            ASSERT_EQ(f.reservations.size(), 1u) << c.name;
            EXPECT_EQ(f.reservations.begin()->second.payload_b64.has_value(), c.held) << c.name;
        }
    }
}

// The payer lost the pay answer (it crashed, or the channel broke after sending): the next run sends
// the very payment again instead of buying a second quote, and the provider serves it once.
TEST_F(PayerFlowTest, RepresentsHeldPaymentAfterLostAnswer) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    channel->lose_answer = true;
    EXPECT_EQ(run(e, t), (PaymentFlowOutcome{outcome::Unavailable{"lost the answer", true}}));
    EXPECT_EQ(scripted->settles.load(), 1);
    channel->lose_answer = false;
    const auto paid = as<outcome::Paid>(run(e, t));
    EXPECT_EQ(channel->quotes.load(), 1);  // no second quote
    ASSERT_EQ(channel->payloads.size(), 2u);
    EXPECT_EQ(channel->payloads[0], channel->payloads[1]);
    EXPECT_EQ(scripted->settles.load(), 1);  // served from the stored record
    EXPECT_TRUE(paid.receipt["billing_event"].is_string());
    const auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    EXPECT_FALSE(f.reservations.begin()->second.payload_b64.has_value());
    // Detached: the next run buys afresh.
    (void)as<outcome::Paid>(run(e, t));
    EXPECT_EQ(channel->quotes.load(), 2);
}

TEST_F(PayerFlowTest, RepresentedPaymentOnExpiredQuoteIsReleasedAndBoughtAfresh) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    channel->answers.push_back(PayResponse{pay::InProgress{}});
    (void)as<outcome::Unavailable>(run(e, t));
    channel->answers.push_back(PayResponse{pay::Rejected{"quote expired"}});
    const auto paid = as<outcome::Paid>(run(e, t));
    EXPECT_EQ(channel->quotes.load(), 2);
    const auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    EXPECT_EQ(f.reservations.begin()->first, paid.quote_id);
}

TEST_F(PayerFlowTest, BillingEventOfAnotherQuoteGivesNullReceiptEvent) {
    const auto t = terms({mock_entry()});
    const auto e = engine();
    const auto first = as<outcome::Paid>(run(e, t));
    clock->advance(std::chrono::seconds(1));
    channel->answers.push_back(PayResponse{pay::Served{first.receipt["billing_event"].get<std::string>(), "tx"}});
    const auto second = as<outcome::Paid>(run(e, t));
    EXPECT_NE(second.quote_id, first.quote_id);
    EXPECT_TRUE(second.receipt["billing_event"].is_null());
    EXPECT_EQ(second.receipt["transaction"], "tx");
    channel->answers.push_back(PayResponse{pay::Served{"{}", std::nullopt}});
    const auto third = as<outcome::Paid>(run(e, t));
    EXPECT_TRUE(third.receipt["billing_event"].is_null());
    EXPECT_TRUE(third.receipt["transaction"].is_null());
}

TEST_F(PayerFlowTest, ProductionProfileNeedsApprovalThenPaysApprovedQuoteOnce) {
    policy = std::make_shared<SpendPolicy>(
        rt->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::Production, false});
    const auto t = terms({mock_entry()});
    const auto e = engine();
    const auto need = as<outcome::RequiresApproval>(run(e, t));
    ASSERT_FALSE(need.quote_id.empty());
    EXPECT_NE(need.hint.find(need.quote_id), std::string::npos) << need.hint;
    EXPECT_TRUE(rt::block_on(rt->handle(), policy->approve(need.quote_id)).value().value_or(false));
    const auto paid = as<outcome::Paid>(run(e, t));
    EXPECT_EQ(paid.quote_id, need.quote_id);
    EXPECT_EQ(channel->quotes.load(), 1);
    EXPECT_TRUE(spend_file().approvals.empty());
    // An approved quote that has expired is dropped and a fresh one is asked for.
    const auto again = as<outcome::RequiresApproval>(run(e, t));
    EXPECT_TRUE(rt::block_on(rt->handle(), policy->approve(again.quote_id)).value().value_or(false));
    clock->advance(std::chrono::seconds(61));
    const auto fresh = as<outcome::RequiresApproval>(run(e, t));
    EXPECT_NE(fresh.quote_id, again.quote_id);
    EXPECT_FALSE(spend_file().approvals.contains(again.quote_id));
}

// Calls the spend policy will refuse or hold ask the provider for no quote: a real network nobody
// enabled is refused at once; calls held for approval answer with the quote already held for the
// capability and price; with the approvals full, a held call gets no quote id (none could be held).
TEST_F(PayerFlowTest, CallsThePolicyRefusesOrHoldsAskNoQuote) {
    const std::string evm = kRealEvmEntry;
    const SignerMap evm_signer = evm_signer_answering(std::unexpected(std::string("never asked")));
    const auto refused = as<outcome::Denied>(run(engine(nullptr, evm_signer), terms({evm})));
    EXPECT_TRUE(refused.message.starts_with("real network `eip155:8453` is not enabled")) << refused.message;
    EXPECT_EQ(channel->quotes.load(), 0);

    policy = std::make_shared<SpendPolicy>(
        rt->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::Production, false});
    const auto e = engine();
    const auto t = terms({mock_entry()});
    const auto first = as<outcome::RequiresApproval>(run(e, t));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(as<outcome::RequiresApproval>(run(e, t)), first);
    EXPECT_EQ(channel->quotes.load(), 1);
    EXPECT_EQ(spend_file().approvals.size(), 1u);
    // another price of the same capability is another quote
    const auto other = as<outcome::RequiresApproval>(run(e, terms({mock_entry("6")})));
    EXPECT_NE(other.quote_id, first.quote_id);
    EXPECT_EQ(channel->quotes.load(), 2);

    auto f = spend_file();
    for (std::size_t i = f.approvals.size(); i < kMaxHeldApprovals; ++i)
        f.approvals["other-" + std::to_string(i)] = ApprovalRecord{ApprovalState::Pending, "9/other", "", std::nullopt};
    ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", f));
    const auto full = as<outcome::RequiresApproval>(run(e, terms({mock_entry("7")})));
    EXPECT_EQ(full.quote_id, "");
    EXPECT_EQ(full.hint, approvals_full_note(kMaxHeldApprovals));
    EXPECT_TRUE(full.reason.starts_with("mock-network auto-allow requires")) << full.reason;
    EXPECT_EQ(channel->quotes.load(), 2);
    EXPECT_EQ(as<outcome::RequiresApproval>(run(e, t)), first);  // a held quote still answers
}

// The spend policy's refusals as the flow reports them: limits at and over, a real network nobody
// enabled, a corrupt counter and a corrupt file. A refused run sends no payment.
TEST_F(PayerFlowTest, SpendPolicyRefusalsThroughTheFlow) {
    const std::string evm = kRealEvmEntry;
    const SignerMap evm_signer = evm_signer_answering(std::unexpected(std::string("never asked")));
    SpendPolicyFile limits;
    limits.defaults.max_per_call = u128{1000};
    limits.defaults.max_per_day = u128{1500};
    ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", limits));
    const auto e = engine();
    struct Case {
        std::string name;
        std::string entry;
        std::string want;  // "paid", or the outcome's kind and text
    };
    const Case cases[] = {
        {"per call at the limit", mock_entry("1000"), "paid"},
        {"per call over", mock_entry("1001"), "approval: amount 1001 exceeds max_per_call 1000 for `7/echo`"},
        {"per day at the limit", mock_entry("500"), "paid"},
        {"per day over", mock_entry("1"),
         "approval: spending 1 would take today's `musd` total on `mock:qel` to 1501, over max_per_day 1500"},
    };
    auto describe = [](const PaymentFlowOutcome& o) -> std::string {
        if (std::holds_alternative<outcome::Paid>(o.value)) return "paid";
        if (auto* a = std::get_if<outcome::RequiresApproval>(&o.value)) return "approval: " + a->reason;
        if (auto* d = std::get_if<outcome::Denied>(&o.value)) return "denied: " + d->message;
        const auto& u = std::get<outcome::Unavailable>(o.value);
        return "unavailable: " + u.message + (u.retryable ? " (retryable)" : "");
    };
    for (const auto& c : cases) {
        const int pays = channel->pays.load();
        const std::string got = describe(run(e, terms({c.entry})));
        EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
        EXPECT_EQ(channel->pays.load(), pays + (c.want == "paid")) << c.name;
    }
    const int pays = channel->pays.load();
    EXPECT_EQ(describe(run(engine(nullptr, evm_signer), terms({evm}))),
              "denied: real network `eip155:8453` is not enabled for `7/echo` \u2014 add it to allowed_networks (plus "
              "a signer + facilitator config) to enable; the default is deny");
    auto f = spend_file();
    ASSERT_FALSE(f.counters.empty());
    for (auto& [k, v] : f.counters) v = "007";
    ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", f));
    EXPECT_EQ(describe(run(e, terms({mock_entry("1")}))),
              "denied: spend counter corrupt: amount `007` is not an atomic-unit string: leading zero");
    { std::ofstream(dir.path / "spend.json") << "{corrupt"; }
    const std::string broken = describe(run(e, terms({mock_entry("2")})));
    EXPECT_TRUE(broken.starts_with("unavailable: ")) << broken;
    EXPECT_FALSE(broken.ends_with("(retryable)")) << broken;
    EXPECT_EQ(channel->pays.load(), pays);
}

// On a real network the day's counter keeps only what may have moved: a payment the provider refused
// at verify or settle gives its amount back; one on a frozen quote (perhaps paid) keeps it.
TEST_F(PayerFlowTest, RefusalsThatMovedNothingGiveTheirAmountBack) {
    const std::string evm = kRealEvmEntry;
    const SignerMap evm_signer = evm_signer_answering("0x" + std::string(130, '1'));
    const struct {
        std::string reason;
        bool released;
    } rows[] = {
        {"facilitator verify rejected: invalid_exact_evm_payload_signature", true},
        {"facilitator settle failed: insufficient_funds", true},
        {"facilitator settle failed: settlement not made: the authorization expired unused: no money moved", true},
        {"quote is frozen: settlement interrupted and not confirmed: fetch failed", false},
    };
    for (const auto& row : rows) {
        SpendPolicyFile allow;
        allow.defaults.allowed_networks = {"eip155:8453"};
        ASSERT_TRUE(save_store_file_now(dir.path / "spend.json", allow));
        channel->answers.push_back(PayResponse{pay::Rejected{row.reason}});
        const auto out = run(engine(nullptr, evm_signer), terms({evm}));
        ASSERT_TRUE(std::holds_alternative<outcome::Denied>(out.value)) << row.reason;
        const auto f = spend_file();
        EXPECT_EQ(f.reservations.empty(), row.released) << row.reason;
        bool counted = false;
        for (const auto& [day, total] : f.counters) counted = counted || total != "0";
        EXPECT_EQ(counted, !row.released) << row.reason;
    }
}

}  // namespace payer_flow_test
}  // namespace qel::payments::flow
