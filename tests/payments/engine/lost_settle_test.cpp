// A settle whose answer was lost, for an exact-EVM payment: what the chain says decides (used: booked
// once; unused past validBefore: released), "settlement unknown" holds no longer than validBefore,
// and without a chain to ask the quote is frozen only after validBefore. The chain here is a fake of
// the ChainState interface; its JSON-RPC form is tested against a loopback server.

#include "payments/billing/log.hpp"
#include "payments/engine/fixtures_engine.hpp"
#include "payments/facilitator/chain_state.hpp"
#include "payments/http/loopback_server.hpp"

namespace qel::payments::engine::test_engine {
namespace lost_settle_test {

constexpr uint64_t kS0 = 1'767'225'600;  // seconds
constexpr uint64_t kT0 = kS0 * 1'000'000'000ULL;
constexpr uint64_t kSecond = 1'000'000'000ULL;
constexpr const char* kUsdc =
    R"({"scheme":"exact","network":"eip155:8453","amount":"2500","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
    R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
constexpr const char* kFrom = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";

x402::DecodedPaymentPayload evm_payment(char nonce_digit, uint64_t valid_before_s) {
    const std::string text = std::string(R"({"x402Version":2,"accepted":)") + kUsdc +
                             R"(,"payload":{"signature":"0x01","authorization":{"from":")" + kFrom +
                             R"(","to":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","value":"2500","validAfter":"0",)" +
                             R"("validBefore":")" + std::to_string(valid_before_s) + R"(","nonce":"0x)" +
                             std::string(64, nonce_digit) + R"("}}})";
    auto p = x402::PaymentPayload::decode(text);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().render());
    return p.value();
}

class FakeChain final : public facilitator::ChainState {
public:
    rt::Task<Result<std::optional<bool>, FacilitatorError>> authorization_used(
        std::string network, facilitator::Eip3009Authorization a) const override {
        ++asked;
        EXPECT_EQ(network, "eip155:8453");
        EXPECT_EQ(a.from, kFrom);
        std::lock_guard l(m);
        if (!answer) co_return std::unexpected(answer.error());
        co_return *answer;
    }
    mutable std::mutex m;
    Result<std::optional<bool>, FacilitatorError> answer = std::optional<bool>(true);
    mutable std::atomic<int> asked{0};
};

struct LostSettle : EngineFixture {
    std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
    static SettlementResponse refused(const char* reason) {
        SettlementResponse s;
        s.success = false;
        s.error_reason = reason;
        s.network = "eip155:8453";
        return s;
    }
    EngineConfig with_chain() {
        auto c = config();
        c.chain = chain;
        return c;
    }
    int billing_lines() {
        auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
        return events ? static_cast<int>(events->size()) : -1;
    }
};

// Our own settle refused as already done, and the chain says used: booked and served in this call,
// with no transaction named; an answer lost on the wire is looked up the same way.
TEST_F(LostSettle, UsedOnTheChainIsServedOnce) {
    PaymentEngine engine(rt->handle(), with_chain());
    const auto q = quote(kUsdc, kT0);
    scripted->settle_answers = {refused("invalid_exact_evm_nonce_already_used")};
    EXPECT_EQ(describe(pay(engine, q, evm_payment('a', kS0 + 120), kT0 + 1)), "served");
    EXPECT_EQ(chain->asked.load(), 1);
    EXPECT_EQ(billing_lines(), 1);
    const auto rec = state().quotes.at(q.quote_id);
    ASSERT_TRUE(rec.billing);
    EXPECT_FALSE(rec.billing->transaction);
    EXPECT_TRUE(state().consumed_transactions.empty());
    // Presented again: the booked event, nothing asked.
    EXPECT_EQ(describe(pay(engine, q, evm_payment('a', kS0 + 120), kT0 + 2)), "served");
    EXPECT_EQ(scripted->settles.load(), 1);
    EXPECT_EQ(billing_lines(), 1);

    const auto q2 = quote(kUsdc, kT0 + 10);
    scripted->settle_answers = {std::unexpected(FacilitatorError::unavailable("connection reset"))};
    EXPECT_EQ(describe(pay(engine, q2, evm_payment('b', kS0 + 120), kT0 + 11)), "served");
    EXPECT_EQ(billing_lines(), 2);
}

// A failed settle answer that is no definite refusal (a pending settlement naming its transaction, an
// answer with no reason) leaves open whether money moved: it is looked up, never rolled back. With
// the chain saying used it is served; otherwise the settlement stays unknown and the record is kept.
TEST_F(LostSettle, AnOpenRefusalIsLookedUpNotRolledBack) {
    auto pending = refused("settlement_pending");
    pending.transaction = "0x" + std::string(64, '7');
    SettlementResponse reasonless = refused("x");
    reasonless.error_reason.reset();
    PaymentEngine engine(rt->handle(), with_chain());
    const auto q1 = quote(kUsdc, kT0);
    scripted->settle_answers = {pending};
    EXPECT_EQ(describe(pay(engine, q1, evm_payment('1', kS0 + 120), kT0 + 1)), "served");
    EXPECT_EQ(billing_lines(), 1);

    chain->answer = std::optional<bool>(false);
    const auto q2 = quote(kUsdc, kT0 + 10);
    scripted->settle_answers = {reasonless};
    EXPECT_NE(describe(pay(engine, q2, evm_payment('2', kS0 + 120), kT0 + 11)).find("settlement unknown"),
              std::string::npos);
    EXPECT_TRUE(state().quotes.at(q2.quote_id).settle_unknown_until_ns);

    PaymentEngine without(rt->handle(), config());
    const auto q3 = quote(kUsdc, kT0 + 20);
    scripted->settle_answers = {pending};
    EXPECT_NE(describe(pay(without, q3, evm_payment('3', kS0 + 120), kT0 + 21)).find("settlement unknown"),
              std::string::npos);
    EXPECT_TRUE(state().quotes.contains(q3.quote_id));
    EXPECT_EQ(billing_lines(), 1);
    // A definite refusal still frees the quote.
    const auto q4 = quote(kUsdc, kT0 + 30);
    scripted->settle_answers = {refused("insufficient_funds")};
    EXPECT_EQ(describe(pay(without, q4, evm_payment('4', kS0 + 120), kT0 + 31)),
              "rejected: facilitator settle failed: insufficient_funds");
    EXPECT_FALSE(state().quotes.contains(q4.quote_id));
}

// The chain says unused: while the authorization is valid the settlement stays unknown (the payer is
// told and keeps its payment, a claim is answered without a settle); past validBefore (and the clock
// margin) nothing can move any more, so the quote is released.
TEST_F(LostSettle, UnusedIsUnknownUntilValidBeforeThenReleased) {
    PaymentEngine engine(rt->handle(), with_chain());
    const auto q = quote(kUsdc, kT0, 300 * kSecond);
    const auto p = evm_payment('c', kS0 + 120);
    chain->answer = std::optional<bool>(false);
    scripted->settle_answers = {refused("invalid_exact_evm_nonce_already_used"),
                                refused("invalid_exact_evm_payload_authorization_valid_before")};
    const std::string unknown = describe(pay(engine, q, p, kT0 + 1));
    EXPECT_TRUE(
        unknown.starts_with("failure: facilitator Unavailable (retryable=true): settlement unknown: the chain "
                            "shows the authorization unused"))
        << unknown;
    auto rec = state().quotes.at(q.quote_id);
    ASSERT_TRUE(rec.settle_unknown_until_ns);
    EXPECT_EQ(*rec.settle_unknown_until_ns, (kS0 + 120 + 60) * kSecond);
    EXPECT_FALSE(rec.in_flight);
    EXPECT_FALSE(rec.frozen);
    // Meanwhile: the chain is asked again, the facilitator is not asked to settle.
    EXPECT_TRUE(describe(pay(engine, q, p, kT0 + 30 * kSecond)).find("settlement unknown") != std::string::npos);
    EXPECT_EQ(scripted->settles.load(), 1);
    EXPECT_EQ(chain->asked.load(), 2);
    // Past validBefore and the margin: released, the payer told; another payment may then be made.
    EXPECT_EQ(describe(pay(engine, q, p, (kS0 + 181) * kSecond)),
              "rejected: facilitator settle failed: settlement not made: the authorization expired unused: no money "
              "moved");
    EXPECT_FALSE(state().quotes.contains(q.quote_id));
    EXPECT_EQ(billing_lines(), 0);
    EXPECT_EQ(describe(pay(engine, q, evm_payment('d', kS0 + 290), (kS0 + 182) * kSecond)), "served");
}

// No chain to ask: unknown until validBefore, answered at once meanwhile; after it, one more settle,
// and a refusal then freezes the quote (it may have been paid; an operator decides). A chain that
// cannot be asked is the same as none.
TEST_F(LostSettle, WithoutAChainUnknownEndsAtValidBefore) {
    PaymentEngine engine(rt->handle(), config());
    const auto q = quote(kUsdc, kT0, 300 * kSecond);
    const auto p = evm_payment('e', kS0 + 120);
    scripted->settle_answers = {refused("invalid_exact_evm_nonce_already_used"),
                                refused("invalid_exact_evm_payload_authorization_valid_before")};
    const std::string first = describe(pay(engine, q, p, kT0 + 1));
    EXPECT_NE(first.find("settlement unknown: the facilitator does not confirm it and no chain_rpc_url is configured"),
              std::string::npos)
        << first;
    EXPECT_EQ(*state().quotes.at(q.quote_id).settle_unknown_until_ns, (kS0 + 120) * kSecond);
    EXPECT_NE(describe(pay(engine, q, p, kT0 + 60 * kSecond)).find("settlement unknown"), std::string::npos);
    EXPECT_EQ(scripted->settles.load(), 1);
    EXPECT_EQ(describe(pay(engine, q, p, (kS0 + 120) * kSecond)),
              "rejected: quote is frozen: settlement interrupted and not confirmed: "
              "invalid_exact_evm_payload_authorization_valid_before");
    EXPECT_EQ(state().quotes.at(q.quote_id).frozen,
              "settlement interrupted and not confirmed: invalid_exact_evm_payload_authorization_valid_before");
    // Listed for the operator, with what to look up on the chain and what to do.
    const auto frozen = frozen_quote_texts(state());
    ASSERT_EQ(frozen.size(), 1u);
    const auto listed = nlohmann::json::parse(frozen[0]);
    const nlohmann::json authorization{{"from", kFrom},
                                       {"nonce", "0x" + std::string(64, 'e')},
                                       {"token", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},
                                       {"valid_before", kS0 + 120}};
    EXPECT_EQ(listed, (nlohmann::json{{"quote_id", q.quote_id},
                                      {"capability", q.capability},
                                      {"payer", state().quotes.at(q.quote_id).caller_hex},
                                      {"frozen",
                                       "settlement interrupted and not confirmed: "
                                       "invalid_exact_evm_payload_authorization_valid_before"},
                                      {"settle_asked", true},
                                      {"network", "eip155:8453"},
                                      {"asset", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},
                                      {"amount", "2500"},
                                      {"authorization", authorization},
                                      {"what_to_do", kFrozenQuoteAdvice}}));

    chain->answer = std::unexpected(FacilitatorError::timeout("chain rpc slow"));
    PaymentEngine with(rt->handle(), with_chain());
    const auto q2 = quote(kUsdc, kT0 + 5);
    scripted->settle_answers = {refused("invalid_exact_evm_nonce_already_used")};
    const std::string failed = describe(pay(with, q2, evm_payment('f', kS0 + 120), kT0 + 6));
    EXPECT_NE(failed.find("settlement unknown: the chain could not be asked: facilitator Timeout (retryable=true): "
                          "chain rpc slow"),
              std::string::npos)
        << failed;
}

// The start pass takes up a settle left in flight by a holder that is gone (the provider killed inside
// it) with no payer asking: settled again, refused as done and found used on the chain, it is booked;
// with no chain to ask it is kept "settlement unknown", no longer in flight. A claim whose holder
// lives is left to it.
TEST_F(LostSettle, TheStartPassTakesUpClaimsLeftInFlight) {
    const std::string kUsed = "invalid_exact_evm_nonce_already_used";
    PaymentEngine first(rt->handle(), config());
    std::vector<PaymentQuote> quotes;
    for (int i = 0; i < 3; ++i) {
        quotes.push_back(quote(kUsdc, kT0 + static_cast<uint64_t>(i)));
        scripted->settle_answers = {refused(kUsed.c_str())};
        const auto r = describe(pay(first, quotes.back(), evm_payment(static_cast<char>('a' + i), kS0 + 120), kT0 + 1));
        ASSERT_NE(r.find("settlement unknown"), std::string::npos) << r;
    }
    // As a killed provider leaves them: in flight, their settle asked and never answered.
    auto s = state();
    for (int i = 0; i < 3; ++i) {
        QuoteRecord& r = s.quotes.at(quotes[static_cast<size_t>(i)].quote_id);
        r.in_flight = true;
        r.in_flight_since_ns = kT0 + 1;
        r.in_flight_owner = i == 2 ? first.life() : "a holder that is gone";
        r.settle_unknown_until_ns.reset();
    }
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));

    auto with = std::make_shared<PaymentEngine>(rt->handle(), with_chain());
    scripted->settle_answers = {refused(kUsed.c_str()), refused(kUsed.c_str())};
    const auto taken = rt::block_on(rt->handle(), with->resolve_left_claims(clock, VerificationTier::observed()));
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, 2u);
    EXPECT_EQ(billing_lines(), 2);
    EXPECT_TRUE(state().quotes.at(quotes[0].quote_id).billing);
    EXPECT_TRUE(state().quotes.at(quotes[1].quote_id).billing);
    EXPECT_TRUE(state().quotes.at(quotes[2].quote_id).in_flight);  // its holder lives
    EXPECT_FALSE(state().quotes.at(quotes[2].quote_id).billing);
    EXPECT_EQ(scripted->settles.load(), 5);

    // Without a chain: left unknown until validBefore, the payer's retry told so at once.
    s = state();
    QuoteRecord& left = s.quotes.at(quotes[2].quote_id);
    left.in_flight_owner = "a holder that is gone";
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));
    auto without = std::make_shared<PaymentEngine>(rt->handle(), config());
    scripted->settle_answers = {refused(kUsed.c_str())};
    PaymentEngine::start_resolving_left_claims(without, clock, VerificationTier::observed());
    const auto retry = describe(pay(*without, quotes[2], evm_payment('c', kS0 + 120), kT0 + 2));
    EXPECT_NE(retry.find("settlement unknown: the facilitator does not confirm it and no chain_rpc_url"),
              std::string::npos)
        << retry;
    const auto rec = state().quotes.at(quotes[2].quote_id);
    EXPECT_FALSE(rec.in_flight);
    EXPECT_EQ(rec.settle_unknown_until_ns, std::optional<uint64_t>((kS0 + 120) * kSecond));
    EXPECT_EQ(scripted->settles.load(), 6);  // the pass settled again; the retry asked nothing
}

// An attempt whose process died mid-settle is waited for no longer than its authorization is valid.
TEST_F(LostSettle, AnAttemptInFlightEndsAtValidBefore) {
    auto c = with_chain();
    c.in_flight_stale_ns = 3600 * kSecond;
    PaymentEngine engine(rt->handle(), c);
    const auto q = quote(kUsdc, kT0, 300 * kSecond);
    const auto p = evm_payment('9', kS0 + 120);
    // A claim noted as settling and in flight, as a killed process leaves it.
    scripted->settle_answers = {std::unexpected(FacilitatorError::timeout("killed"))};
    chain->answer = std::optional<bool>(false);
    EXPECT_TRUE(describe(pay(engine, q, p, kT0 + 1)).starts_with("failure"));
    auto s = state();
    s.quotes.at(q.quote_id).in_flight = true;
    s.quotes.at(q.quote_id).in_flight_since_ns = kT0 + 2;
    ASSERT_TRUE(save_store_file_now(dir.path / "state.json", s));
    EXPECT_EQ(describe(pay(engine, q, p, kT0 + 60 * kSecond)), "in_progress");
    EXPECT_EQ(describe(pay(engine, q, p, (kS0 + 120) * kSecond)), "served");
    EXPECT_EQ(billing_lines(), 1);
}

TEST(ChainRpc, RequestAndAnswers) {
    facilitator::Eip3009Authorization a{"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", kFrom,
                                        "0x" + std::string(64, 'A'), 0};
    EXPECT_EQ(
        facilitator::authorization_state_request(a).value(),
        R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"to":"0x833589fcd6edb6e08f4c7c32d4f71b54bda02913",)"
        R"("data":"0xe94a01020000000000000000000000007e5f4552091a69125d5dfcb7b8c2659029395bdf)" +
            std::string(64, 'a') + R"("},"latest"]})");
    a.nonce = "0x12";
    EXPECT_FALSE(facilitator::authorization_state_request(a));
    const std::string word0 = "0x" + std::string(64, '0');
    const std::string word1 = "0x" + std::string(63, '0') + "1";
    struct Row {
        std::string body;
        std::optional<bool> used;  // nothing: an error
    };
    const Row rows[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":")" + word0 + R"("})", false},
        {R"({"jsonrpc":"2.0","id":1,"result":")" + word1 + R"("})", true},
        {R"({"jsonrpc":"2.0","id":1,"result":"0x01"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& row : rows) {
        auto r = facilitator::read_authorization_state(row.body);
        EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, row.used) << row.body;
    }
}

TEST(ChainRpc, AsksTheNetworksEndpoint) {
    auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
    const std::string used_word = "0x" + std::string(63, '0') + "1";
    test::LoopbackServer server([&](const std::string& request) {
        if (!request.starts_with("POST /base ")) return test::ScriptedAnswer{test::LoopbackServer::answer(404, "no")};
        return test::ScriptedAnswer{
            test::LoopbackServer::answer(200, R"({"jsonrpc":"2.0","id":1,"result":")" + used_word + R"("})")};
    });
    facilitator::ChainRpcUrls urls;
    urls.by_network["eip155:8453"] = server.base_url() + "/base";
    urls.any = server.base_url() + "/other";
    http::HttpClientSettings s;
    s.runtime = runtime->handle();
    auto chain = facilitator::ChainRpcState::create(urls, s).value();
    facilitator::Eip3009Authorization a{"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", kFrom,
                                        "0x" + std::string(64, '1'), 0};
    auto used = rt::block_on(*runtime, chain->authorization_used("eip155:8453", a)).value();
    ASSERT_TRUE(used) << used.error().to_string();
    EXPECT_EQ(*used, std::optional<bool>(true));
    auto other = rt::block_on(*runtime, chain->authorization_used("eip155:1", a)).value();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, facilitator::FacilitatorErrorKind::Rejected) << other.error().to_string();
    EXPECT_EQ(facilitator::ChainRpcState::create({std::nullopt, {{"solana:x", server.base_url()}}}, s).error().message,
              "chain_rpc_url: `solana:x` is not an eip155 network (CAIP-2, e.g. \"eip155:8453\")");
    EXPECT_FALSE(facilitator::ChainRpcState::create({"ftp://x", {}}, s));
}

}  // namespace lost_settle_test
}  // namespace qel::payments::engine::test_engine
