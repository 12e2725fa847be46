#pragma once
// Two nodes on 127.0.0.1 for the mesh payment tests: B the provider, serving quote and pay over a
// payment engine (mock facilitator unless a test supplies another), A the payer (its node identity),
// with the mesh payment channel. The provider's pricing terms for "echo" are registered with its engine.

#include "payments/flow/channel.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/pay_service.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::payments::flow::test_flow {

struct MeshPayFixture : zere::rpc::test::RpcFixture {
    test::TempDir dir{"qel-flow-mesh"};
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded_keypair(9));
    // A's own identity: the quote service quotes a caller only to the peer that is that caller.
    std::shared_ptr<const zere::EntityKeypair> payer;
    registry::AssetRegistry registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    std::shared_ptr<engine::PaymentEngine> engine;
    std::vector<zere::rpc::serve::ServeHandle> served;
    std::shared_ptr<ZerePaymentChannel> channel;
    std::string capability;

    void SetUp() override {
        RpcFixture::SetUp();
        if (HasFatalFailure()) return;
        payer = std::make_shared<const zere::EntityKeypair>(a->identity());
        start_provider(std::make_shared<facilitator::MockFacilitator>(), {mock_entry()});
    }
    void TearDown() override {
        served.clear();
        RpcFixture::TearDown();
    }

    // (Re)builds B's engine over `facilitator` with "echo" priced at `accepts`, and serves quote and pay.
    void start_provider(std::shared_ptr<const facilitator::Facilitator> facilitator, std::vector<std::string> accepts) {
        served.clear();
        engine::EngineConfig c;
        c.quote_retention_ns = 21'600'000'000'000ULL;
        c.registry = registry;
        c.registry_ref = *registry.registry_ref();
        c.provider = provider;
        c.state_path = dir.path / "state.json";
        c.facilitator = std::move(facilitator);
        c.billing_log_path = dir.path / "billing.jsonl";
        engine = std::make_shared<engine::PaymentEngine>(rt_->handle(), c);
        std::vector<x402::ValidatedRequirements> entries;
        for (const auto& a : accepts) entries.push_back(entry(a));
        engine->register_terms("echo", std::move(entries));
        QuoteIssueContext ctx;
        ctx.engine = engine;
        ctx.clock = clock;
        auto s = serve_payment_services(b, ctx);
        ASSERT_TRUE(s) << s.error();
        served = std::move(*s);
        channel = std::make_shared<ZerePaymentChannel>(a, payer, clock);
        capability = std::to_string(b->node_id()) + "/echo";
    }

    // The canonical PricingTerms text B announces for "echo" over `accepts`.
    std::string terms(const std::vector<std::string>& accepts) {
        PricingTerms t;
        t.object = "qel.pricing.terms@1";
        t.provider = provider->entity_id();
        t.capability = capability;
        for (const auto& a : accepts) t.accepts.push_back(entry(a));
        t.asset_registry = *registry.registry_ref();
        return t.canonical_bytes().value_or("");
    }
};

}  // namespace qel::payments::flow::test_flow
