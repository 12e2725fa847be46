// The gateway's side of the payer flow: each flow outcome as the gateway reads it, the run over a
// flow, the assembly's refusal of an unknown profile; and the authoring of pricing terms.

#include <gtest/gtest.h>
#include <tuple>

#include "payments/domain_tags.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/gateway_payer.hpp"
#include "payments/flow/pricing_authoring.hpp"

namespace qel::payments::flow {
namespace gateway_payer_test {

using nlohmann::json;

class RecordingFlow final : public PaymentFlow {
public:
    rt::Task<PaymentFlowOutcome> pay(const PaymentTarget& target, const std::string& terms) const override {
        seen.push_back({target.capability_id(), terms});
        co_return outcome;
    }
    mutable std::vector<std::pair<std::string, std::string>> seen;
    PaymentFlowOutcome outcome{outcome::Denied{"no"}};
};

TEST(GatewayPayer, OutcomesAsTheGatewayReadsThem) {
    namespace go = mcp::payer_outcome;
    zere::Signature sig{};
    sig[0] = 9;
    auto paid = to_gateway_outcome({outcome::Paid{"q", sig, json{{"quote_id", "q"}}}});
    ASSERT_TRUE(std::holds_alternative<go::Paid>(paid.value));
    const auto& proof = std::get<go::Paid>(paid.value).proof;
    EXPECT_EQ(proof.quote_id, "q");
    ASSERT_TRUE(proof.invocation_signature);
    EXPECT_EQ(proof.invocation_signature->size(), sig.size());
    EXPECT_EQ((*proof.invocation_signature)[0], 9);
    EXPECT_EQ(proof.receipt, (json{{"quote_id", "q"}}));
    EXPECT_FALSE(std::get<go::Paid>(to_gateway_outcome({outcome::Paid{"q", std::nullopt, nullptr}}).value)
                     .proof.invocation_signature);

    auto held = to_gateway_outcome({outcome::RequiresApproval{"q", "reason", "hint"}});
    ASSERT_TRUE(std::holds_alternative<go::RequiresApproval>(held.value));
    EXPECT_EQ(std::get<go::RequiresApproval>(held.value).policy_reason, "reason");
    EXPECT_EQ(std::get<go::RequiresApproval>(held.value).approve_hint, "hint");

    auto denied = to_gateway_outcome({outcome::Denied{"over the limit"}});
    ASSERT_TRUE(std::holds_alternative<go::Failed>(denied.value));
    EXPECT_EQ(std::get<go::Failed>(denied.value).error.kind, mcp::GatewayCallError::Kind::Refused);
    EXPECT_EQ(std::get<go::Failed>(denied.value).error.message, "over the limit");

    auto down = to_gateway_outcome({outcome::Unavailable{"later", true}});
    ASSERT_TRUE(std::holds_alternative<go::Unavailable>(down.value));
    EXPECT_TRUE(std::get<go::Unavailable>(down.value).retryable);
}

TEST(GatewayPayer, RunsTheFlowForTheCapability) {
    auto flow = std::make_shared<RecordingFlow>();
    FlowGatewayPayer payer(flow);
    auto rt = rt::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt);
    const auto id = mcp::CapabilityId::make("0x10", "tool/x");
    auto out = rt::block_on((*rt)->handle(), payer.run_payer_flow(id, "terms", json{{"a", 1}}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::holds_alternative<mcp::payer_outcome::Failed>(out->value));
    ASSERT_EQ(flow->seen.size(), 1u);
    EXPECT_EQ(flow->seen[0], std::make_pair(std::string("16/tool/x"), std::string("terms")));
}

TEST(GatewayPayer, UnknownProfileIsRefused) {
    // The profile is checked before the node is touched.
    auto made = make_gateway_payer(nullptr, GatewayPaymentConfig{"/nonexistent/policy.json", "staging", false, {}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), PaymentError::unsupported(unknown_profile_message("staging")));
}

constexpr std::string_view kMockEntry =
    R"({"scheme":"mock","network":"mock:qel","amount":"5","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})";

TEST(PricingAuthoring, TermsAndRefusals) {
    zere::EntityId provider{};
    provider[0] = 1;
    auto text = author_pricing_terms(provider, "cap/echo", "[" + std::string(kMockEntry) + "]", false);
    ASSERT_TRUE(text) << text.error();
    auto terms = PricingTerms::parse(*text);
    ASSERT_TRUE(terms) << terms.error().to_string();
    EXPECT_EQ(terms->object, tags::kPricingTerms);
    EXPECT_EQ(terms->capability, "cap/echo");
    EXPECT_EQ(terms->provider, provider);
    ASSERT_EQ(terms->accepts.size(), 1u);
    EXPECT_EQ(terms->accepts[0].raw, kMockEntry);
    EXPECT_EQ(terms->asset_registry.version, "qel-default-1");
    // White space, member order and unknown members leave the terms as they were.
    const std::string shuffled =
        R"( [ {"maxTimeoutSeconds": 60, "payTo": "provider-1", "note": 1, "asset": "musd", "amount": "5",
              "network": "mock:qel", "scheme": "mock"} ] )";
    EXPECT_EQ(author_pricing_terms(provider, "cap/echo", shuffled, false), text);

    using K = PaymentError::Kind;
    const std::vector<std::tuple<std::string, K, std::string>> refused{
        {"[]", K::Invalid, "at least one payment requirement is required \u2014 an empty accepts[] prices nothing"},
        {"{}", K::Malformed, "requirements_json must be a JSON array of x402 PaymentRequirements objects: "},
        {"[1]", K::Malformed, "requirements_json must be a JSON array of x402 PaymentRequirements objects: "},
    };
    for (const auto& [input, kind, prefix] : refused) {
        auto r = author_pricing_terms(provider, "c", input, false);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error().kind, kind) << input;
        EXPECT_TRUE(r.error().message.starts_with(prefix)) << input << ": " << r.error();
    }
    // The mock asset is in the default registry only.
    auto production = author_pricing_terms(provider, "c", "[" + std::string(kMockEntry) + "]", true);
    ASSERT_FALSE(production);
    EXPECT_EQ(production.error().kind, PaymentError::Kind::Refused);
    EXPECT_TRUE(production.error().message.starts_with("payment requirement is not in the selected registry: "))
        << production.error();
}

}  // namespace gateway_payer_test
}  // namespace qel::payments::flow
