// The consent-gated invoke over the mesh, B calling A's priced tool through a scripted payer: each
// payer outcome as the result text (a failed payment reports its own gateway error), the arguments
// the payer is handed, the fail-closed gateway without a payer, and a paid call dropped before the
// provider answered leaving its payment for the caller and for the next invoke.

#include "mcp/mesh_support.hpp"

#include <chrono>

#include "mcp/gateway/consent_gate.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"

namespace qel::mcp::test {
namespace consent_gate_tests {

using namespace std::chrono_literals;
using zere::node::test::eventually;

// Answers each run with the outcome it holds and records what it was handed.
class ScriptedPayer final : public GatewayPayer {
public:
    rt::Task<PayerFlowOutcome> run_payer_flow(const CapabilityId& id, const std::string& terms,
                                              const json& arguments) const override {
        std::lock_guard lock(mu);
        runs.push_back({id.display(), terms, arguments});
        co_return outcome;
    }
    struct Run {
        std::string cap, terms;
        json arguments;
    };
    mutable std::mutex mu;
    mutable std::vector<Run> runs;
    PayerFlowOutcome outcome{payer_outcome::Paid{PaymentProof{"good", std::vector<uint8_t>{7, 7}, json{{"r", 1}}}}};
};

// "slow" runs until released (at most 20 s); every other tool answers "done".
class HeldInvoker final : public ToolInvoker {
public:
    rt::Task<InvokeOutcome> invoke(std::string tool_name, json) override {
        entered.fetch_add(1);
        if (tool_name == "slow")
            for (int i = 0; i < 2000 && !released.load(); ++i) co_await rt::sleep(10ms);  // a slow handler
        co_return text_result("done", false);
    }
    std::atomic<int> entered{0};
    std::atomic<bool> released{false};
};

constexpr const char* kTerms = R"({"object":"qel.pricing.terms@1"})";

class ConsentGate : public McpMesh {
protected:
    void SetUp() override {
        McpMesh::SetUp();
        WrapConfig config;
        config.owner_origins = {b->identity().origin_hash()};
        config.pricing["paid"] = kTerms;
        config.pricing["slow"] = kTerms;
        config.payment_admission = gate;
        auto pub = run(ServerPublisher::for_node(a).publish_tools(
            {tool("paid", "", json{{"type", "object"}}), tool("slow")}, held, config, {}));
        ASSERT_TRUE(pub) << pub.error().to_string();
        publication = std::move(*pub);
        auto consent = std::make_shared<ConsentSets>();
        consent->allowlist = {id("paid"), id("slow")};
        handles = {std::nullopt, gateway(b), consent, payer, std::make_shared<PaidCallLedger>()};
    }
    void TearDown() override {
        held->released = true;
        McpMesh::TearDown();
    }
    CapabilityId id(const std::string& tool_id) const {
        return CapabilityId::make(std::to_string(a->node_id()), tool_id);
    }
    std::string invoke_text_of(const std::string& tool_id, json args = json::object()) {
        return run(invoke_text(handles, id(tool_id), std::move(args)));
    }

    std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
    std::shared_ptr<HeldInvoker> held = std::make_shared<HeldInvoker>();
    std::shared_ptr<ScriptedPayer> payer = std::make_shared<ScriptedPayer>();
    ToolPublication publication;
    GatewayHandles handles;
};

TEST_F(ConsentGate, PayerOutcomes) {
    using K = GatewayCallError::Kind;
    const std::string cap = std::to_string(a->node_id()) + "/paid";
    const std::vector<std::pair<PayerFlowOutcome, std::string>> table{
        {{payer_outcome::Failed{{K::Refused, "over the limit"}}}, R"({"error":"over the limit","status":"denied"})"},
        {{payer_outcome::Failed{{K::Unreachable, "quote service unreachable"}}},
         R"({"error":"transport error: quote service unreachable","status":"transport_error"})"},
        {{payer_outcome::Failed{{K::NotFound, cap}}},
         R"({"error":"no capability found for `)" + cap + R"(`","status":"not_found"})"},
        {{payer_outcome::Failed{{K::Codec, "bad quote"}}}, R"({"error":"bad quote","status":"error"})"},
        {{payer_outcome::Failed{{K::NoDaemon, ""}}}, R"({"error":"no Qel daemon is running","status":"no_daemon"})"},
        {{payer_outcome::Unavailable{"down", true}},
         R"({"error":"transport error: payment flow unavailable (retryable=true): down","status":"transport_error"})"},
        {{payer_outcome::Unavailable{"over its share", true, std::nullopt, 1'800'000'035'000'000'000ULL}},
         R"({"cap_id":")" + cap +
             R"(","error":"over its share","lapses_at_ns":1800000035000000000,"status":"quote_allowance_exhausted"})"},
        {{payer_outcome::Unavailable{"over its share", true, std::nullopt, 0}},
         R"({"cap_id":")" + cap +
             R"(","error":"over its share","lapses_at_ns":null,"status":"quote_allowance_exhausted"})"},
        {{payer_outcome::RequiresApproval{"q1", "over the day", "approve q1"}},
         R"({"approve_hint":"approve q1","cap_id":")" + cap +
             R"(","policy_reason":"over the day","quote_id":"q1","status":"requires_payment_approval"})"},
        {{payer_outcome::Paid{PaymentProof{"good", std::vector<uint8_t>{1, 2}, nullptr}}},
         R"({"content":[{"text":"done","type":"text"}],"is_error":false,"status":"ok","structured_content":null,"text":"done"})"},
    };
    for (const auto& [outcome, text] : table) {
        payer->outcome = outcome;
        EXPECT_EQ(invoke_text_of("paid", json{{"n", 3}}), text);
    }
    // Only the paid run reached the tool, with the quote and its signature; every run was handed the
    // terms as announced and the invocation's arguments.
    EXPECT_EQ(held->entered.load(), 1);
    ASSERT_EQ(gate->seen.size(), 1u);
    EXPECT_EQ(gate->seen[0].quote, "good");
    EXPECT_EQ(gate->seen[0].signature, (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(payer->runs.size(), table.size());
    for (const auto& r : payer->runs) {
        EXPECT_EQ(r.cap, cap);
        EXPECT_EQ(r.terms, kTerms);
        EXPECT_EQ(r.arguments, (json{{"n", 3}}));
    }
    // Without a payer a priced tool is refused before anything is paid or invoked.
    handles.payer = nullptr;
    EXPECT_EQ(invoke_text_of("paid"),
              R"({"error":"capability `)" + cap +
                  R"x(` is paid but this caller has no payment flow configured )x"
                  R"x((fail-closed: paid capabilities never serve unpaid)","status":"denied"})x");
    EXPECT_EQ(held->entered.load(), 1);
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger), R"({"payments":[],"status":"ok"})");
}

TEST_F(ConsentGate, DroppedPaidCallKeepsItsPayment) {
    const std::string cap = std::to_string(a->node_id()) + "/slow";
    // The invoke is dropped once the provider runs the tool: paid, no answer.
    auto job = rt::spawn(rt_->handle(), invoke_text(handles, id("slow"), json::object()));
    ASSERT_TRUE(qel::test::eventually([&] { return held->entered.load() == 1; }, 10s));
    job.abort();
    (void)rt::block_on(rt_->handle(), job.join());
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger),
              R"({"payments":[{"cap_id":")" + cap + R"(","quote_id":"good","receipt":{"r":1}}],"status":"ok"})");
    // The next invoke of the same capability redeems it without paying again, and the ledger empties.
    held->released = true;
    payer->outcome = {payer_outcome::Failed{{GatewayCallError::Kind::Refused, "must not pay twice"}}};
    EXPECT_EQ(
        invoke_text_of("slow"),
        R"({"content":[{"text":"done","type":"text"}],"is_error":false,"status":"ok","structured_content":null,"text":"done"})");
    EXPECT_EQ(payer->runs.size(), 1u);
    ASSERT_EQ(gate->seen.size(), 2u);
    EXPECT_EQ(gate->seen[1].quote, "good");
    EXPECT_EQ(gate->seen[1].signature, (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger), R"({"payments":[],"status":"ok"})");
    // A call that got its answer leaves nothing behind either: the next one pays.
    EXPECT_NE(invoke_text_of("slow").find(R"("status":"denied")"), std::string::npos);
    EXPECT_EQ(payer->runs.size(), 2u);
}

// A paid call whose answer never comes (the gateway's call time-out) keeps its payment: listed as
// unredeemed and presented by the next invoke of the tool instead of a second payment.
TEST_F(ConsentGate, TimedOutPaidCallKeepsItsPayment) {
    const std::string cap = std::to_string(a->node_id()) + "/slow";
    GatewaySettings quick;
    quick.call_timeout = 300ms;
    handles.gateway = gateway(b, quick);
    const std::string timed_out = invoke_text_of("slow");
    EXPECT_NE(timed_out.find(R"("status":"transport_error")"), std::string::npos) << timed_out;
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger),
              R"({"payments":[{"cap_id":")" + cap + R"(","quote_id":"good","receipt":{"r":1}}],"status":"ok"})");
    held->released = true;
    payer->outcome = {payer_outcome::Failed{{GatewayCallError::Kind::Refused, "must not pay twice"}}};
    EXPECT_EQ(
        invoke_text_of("slow"),
        R"({"content":[{"text":"done","type":"text"}],"is_error":false,"status":"ok","structured_content":null,"text":"done"})");
    EXPECT_EQ(payer->runs.size(), 1u);
    ASSERT_EQ(gate->seen.size(), 2u);
    EXPECT_EQ(gate->seen[1].quote, "good");
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger), R"({"payments":[],"status":"ok"})");
}

// The payer sent a payment and the provider could not say whether it settled: the payment is listed
// as unredeemed (its settlement unknown) but never taken by an invoke, since the payer presents it
// again itself; the payer's final answer ends the listing.
TEST_F(ConsentGate, AnUnsettledPaymentIsListedUntilThePayerHasAFinalAnswer) {
    const std::string cap = std::to_string(a->node_id()) + "/paid";
    payer->outcome = {payer_outcome::Unavailable{"settlement unknown: the chain could not be asked", true, "q9"}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(invoke_text_of("paid"),
                  R"({"error":"transport error: payment flow unavailable (retryable=true): settlement unknown: the )"
                  R"(chain could not be asked","status":"transport_error"})");
        EXPECT_EQ(unredeemed_payments_text(*handles.ledger),
                  R"({"payments":[{"cap_id":")" + cap +
                      R"(","quote_id":"q9","receipt":{"detail":"settlement unknown: the chain could not be asked",)"
                      R"("settlement":"unknown"}}],"status":"ok"})");
    }
    EXPECT_EQ(payer->runs.size(), 2u);  // each invoke asked the payer, which presents the payment itself
    EXPECT_EQ(held->entered.load(), 0);
    payer->outcome = {payer_outcome::Paid{PaymentProof{"good", std::vector<uint8_t>{1, 2}, nullptr}}};
    EXPECT_NE(invoke_text_of("paid").find(R"("status":"ok")"), std::string::npos);
    EXPECT_EQ(unredeemed_payments_text(*handles.ledger), R"({"payments":[],"status":"ok"})");
}

TEST_F(ConsentGate, SearchNamesTheProvidersItCouldNotDescribe) {
    const auto keys = [](const json& j) {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items()) out.push_back(k);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "paid"); }));
    const json all = json::parse(run(search_text(handles, "")));
    EXPECT_EQ(keys(all), (std::vector<std::string>{"capabilities", "status"}));  // nothing skipped, no key
    ASSERT_EQ(all["capabilities"].size(), 2u);

    // C's describe answer is over the body limit: its small tool is missing from the rows, and the
    // result names C with the error instead of reporting an empty success.
    const json huge{{"type", "object"}, {"description", std::string(5u << 20, 'x')}};
    auto big = publish_ok(c, {tool("small", "a small tool"), tool("big", "", huge)}, open_config());
    ASSERT_TRUE(eventually([&] { return indexed_with(b, c, "small"); }));
    const json found = json::parse(run(search_text(handles, "small")));
    EXPECT_EQ(keys(found), (std::vector<std::string>{"capabilities", "skipped", "status"}));
    EXPECT_EQ(found["status"], "ok");
    EXPECT_EQ(found["capabilities"], json::array());
    ASSERT_EQ(found["skipped"].size(), 1u);
    EXPECT_EQ(found["skipped"][0]["provider"], c->node_id());
    EXPECT_FALSE(found["skipped"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(keys(found["skipped"][0]), (std::vector<std::string>{"error", "provider"}));
    // A's tools still come back beside the skipped provider.
    EXPECT_EQ(json::parse(run(search_text(handles, "")))["capabilities"].size(), 2u);
}

TEST(PaidCallLedger, HoldsReleasesAndBounds) {
    PaidCallLedger ledger;
    auto held = ledger.hold("p/t", PaymentProof{"q0", std::nullopt, nullptr});
    EXPECT_FALSE(ledger.take_abandoned("p/t"));  // its invoke still runs
    EXPECT_TRUE(ledger.abandoned().empty());
    ledger.release(held);
    held.reset();
    EXPECT_FALSE(ledger.take_abandoned("p/t"));  // answered: gone
    // Abandoned ones are taken oldest first, per capability.
    for (int i = 0; i < 3; ++i)
        (void)ledger.hold(i == 1 ? "p/u" : "p/t", PaymentProof{"q" + std::to_string(i), {}, nullptr});
    EXPECT_EQ(ledger.abandoned().size(), 3u);
    EXPECT_EQ(ledger.take_abandoned("p/t")->quote_id, "q0");
    EXPECT_EQ(ledger.take_abandoned("p/t")->quote_id, "q2");
    EXPECT_FALSE(ledger.take_abandoned("p/t"));
    EXPECT_EQ(ledger.take_abandoned("p/u")->quote_id, "q1");
    // Past the cap the oldest abandoned entry goes, never one still held.
    auto keep = ledger.hold("p/held", PaymentProof{"held", {}, nullptr});
    for (std::size_t i = 0; i < PaidCallLedger::kMaxEntries; ++i)
        (void)ledger.hold("p/t", PaymentProof{"a" + std::to_string(i), {}, nullptr});
    const auto left = ledger.abandoned();
    EXPECT_EQ(left.size(), PaidCallLedger::kMaxEntries - 1);
    EXPECT_EQ(left.front().proof.quote_id, "a1");
    ledger.release(keep);
    EXPECT_FALSE(ledger.take_abandoned("p/held"));
}

}  // namespace consent_gate_tests
}  // namespace qel::mcp::test
