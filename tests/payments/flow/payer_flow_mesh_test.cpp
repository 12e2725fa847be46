// The payer flow engine over the mesh: two nodes on 127.0.0.1, a provider serving quote and pay over
// an engine with the mock facilitator, a payer running PayerFlowEngine on the mesh payment channel.
// The run is paid, its receipt's event verifies, and its invocation signature is what the provider's
// gate redeems once.

#include "payments/billing/event.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/pay_service.hpp"
#include "payments/flow/payer_flow.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::payments::flow::test_flow {
namespace payer_flow_mesh {

struct PayerFlowMesh : zere::rpc::test::RpcFixture {
    test::TempDir dir{"qel-flow-payer-mesh"};
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded(9));
    std::shared_ptr<const zere::EntityKeypair> payer = std::make_shared<zere::EntityKeypair>(seeded(3));
    registry::AssetRegistry registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    std::shared_ptr<engine::PaymentEngine> engine;
    std::vector<zere::rpc::serve::ServeHandle> served;

    void SetUp() override {
        RpcFixture::SetUp();
        engine::EngineConfig c;
        c.quote_retention_ns = 21'600'000'000'000ULL;
        c.registry = registry;
        c.registry_ref = *registry.registry_ref();
        c.provider = provider;
        c.state_path = dir.path / "state.json";
        c.facilitator = std::make_shared<facilitator::MockFacilitator>();
        c.billing_log_path = dir.path / "billing.jsonl";
        engine = std::make_shared<engine::PaymentEngine>(rt_->handle(), c);
        engine->register_terms("echo", {entry(mock_entry())});
        QuoteIssueContext ctx;
        ctx.engine = engine;
        ctx.clock = clock;
        auto s = serve_payment_services(b, ctx);
        ASSERT_TRUE(s) << s.error();
        served = std::move(*s);
    }
    void TearDown() override {
        served.clear();
        RpcFixture::TearDown();
    }

    std::string terms() {
        PricingTerms t;
        t.object = "qel.pricing.terms@1";
        t.provider = provider->entity_id();
        t.capability = std::to_string(b->node_id()) + "/echo";
        t.accepts.push_back(entry(mock_entry()));
        t.asset_registry = *registry.registry_ref();
        return t.canonical_bytes().value_or("");
    }
};

TEST_F(PayerFlowMesh, PaidOverTheMeshAndRedeemedOnce) {
    auto policy = std::make_shared<SpendPolicy>(
        rt_->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::DevTest, false});
    PayerFlowEngine flow(
        PayerFlowConfig{policy, registry, payer, std::make_shared<ZerePaymentChannel>(a, payer, clock), clock, {}});
    auto out = rt::block_on(rt_->handle(), flow.pay(PaymentTarget{std::to_string(b->node_id()), "echo"}, terms()));
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(std::holds_alternative<outcome::Paid>(out->value)) << out->value.index();
    const auto& paid = std::get<outcome::Paid>(out->value);
    ASSERT_TRUE(paid.receipt["billing_event"].is_string()) << paid.receipt.dump();
    auto event = billing::BillingEvent::parse_verified(paid.receipt["billing_event"].get<std::string>());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->quote_id, paid.quote_id);
    EXPECT_EQ(event->payer, payer->entity_id());
    EXPECT_EQ(event->payee, provider->entity_id());
    ASSERT_TRUE(paid.invocation_signature.has_value());

    EnginePaymentGate gate(engine);
    const std::vector<uint8_t> sig(paid.invocation_signature->begin(), paid.invocation_signature->end());
    auto redeem = [&] {
        auto r = rt::block_on(rt_->handle(), gate.redeem("echo", paid.quote_id, sig)).value();
        return std::holds_alternative<GateAdmitted>(r) ? std::string("admitted")
                                                       : std::get<GateRejection>(r).schematic.reason;
    };
    EXPECT_EQ(redeem(), "admitted");
    EXPECT_EQ(redeem(), "already_redeemed");
}

}  // namespace payer_flow_mesh
}  // namespace qel::payments::flow::test_flow
