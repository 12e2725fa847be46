#pragma once
// The flow tests' provider and payer: keypairs from seeds, the built-in registry, an engine over a
// facilitator the test picks, pricing terms registered for "echo", quotes issued through the real
// issuer, and a spend policy in a temporary folder.

#include <gtest/gtest.h>

#include "payments/engine/engine.hpp"
#include "payments/facilitator/mock.hpp"
#include "payments/flow/authoring.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/spend_gate.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::flow::test_flow {

using zere::node::test::seeded_keypair;

inline std::string mock_entry(const std::string& amount = "1000", const std::string& pay_to = "provider-1") {
    return R"({"scheme":"mock","network":"mock:qel","amount":")" + amount + R"(","asset":"musd","payTo":")" + pay_to +
           R"(","maxTimeoutSeconds":60})";
}

inline x402::ValidatedRequirements entry(const std::string& text) {
    auto v = x402::PaymentRequirements::parse_validated(text);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().render());
    return v.value();
}

struct FlowFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({});
    test::TempDir dir{"qel-flow"};
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded_keypair(9));
    std::shared_ptr<const zere::EntityKeypair> payer = std::make_shared<zere::EntityKeypair>(seeded_keypair(3));
    registry::AssetRegistry registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<const facilitator::Facilitator> facilitator = std::make_shared<facilitator::MockFacilitator>();

    engine::EngineConfig engine_config() {
        engine::EngineConfig c;
        c.quote_retention_ns = 21'600'000'000'000ULL;
        c.registry = registry;
        c.registry_ref = *registry.registry_ref();
        c.provider = provider;
        c.state_path = dir.path / "state.json";
        c.facilitator = facilitator;
        c.billing_log_path = dir.path / "billing.jsonl";
        return c;
    }

    std::shared_ptr<engine::PaymentEngine> make_engine(std::vector<std::string> accepts = {mock_entry()}) {
        auto e = std::make_shared<engine::PaymentEngine>(rt->handle(), engine_config());
        std::vector<x402::ValidatedRequirements> entries;
        for (const auto& a : accepts) entries.push_back(entry(a));
        e->register_terms("echo", std::move(entries));
        return e;
    }

    QuoteIssueContext issue_context(std::shared_ptr<engine::PaymentEngine> e) {
        QuoteIssueContext c;
        c.engine = std::move(e);
        c.clock = clock;
        c.quote_lifetime_ns = 60'000'000'000ULL;
        return c;
    }

    SpendPolicy policy(PaymentProfile profile = PaymentProfile::DevTest) {
        SpendPolicyConfig c;
        c.path = dir.path / "spend.json";
        c.profile = profile;
        return SpendPolicy(rt->handle(), c);
    }

    template <class T>
    T run(rt::Task<T> t) {
        auto r = rt::block_on(rt->handle(), std::move(t));
        EXPECT_TRUE(r.has_value());
        return std::move(r.value());
    }
};

}  // namespace qel::payments::flow::test_flow
