// The payer flow engine over the mesh: two nodes on 127.0.0.1, a provider serving quote and pay, a
// payer running PayerFlowEngine on the mesh payment channel. With the mock facilitator, and with the
// node stub facilitator on eip155:8453 and a wallet signing in node: the run is paid, its receipt's
// event verifies, and its invocation signature is what the provider's gate redeems once.

#include <fstream>

#include "payments/billing/event.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/flow/fixtures_mesh.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/payer_flow.hpp"
#include "runtime/node_clock.hpp"

namespace qel::payments::flow::test_flow {
namespace payer_flow_mesh {

struct PayerFlowMesh : MeshPayFixture {
    std::shared_ptr<SpendPolicy> policy() {
        return std::make_shared<SpendPolicy>(
            rt_->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::DevTest, false});
    }

    outcome::Paid pay_once(const PayerFlowEngine& flow, const std::string& terms_text) {
        auto out =
            rt::block_on(rt_->handle(), flow.pay(PaymentTarget{std::to_string(b->node_id()), "echo"}, terms_text));
        EXPECT_TRUE(out.has_value());
        if (!out) return {};
        if (auto* u = std::get_if<outcome::Unavailable>(&out->value)) ADD_FAILURE() << "unavailable: " << u->message;
        if (auto* d = std::get_if<outcome::Denied>(&out->value)) ADD_FAILURE() << "denied: " << d->message;
        EXPECT_TRUE(std::holds_alternative<outcome::Paid>(out->value)) << out->value.index();
        return std::holds_alternative<outcome::Paid>(out->value) ? std::get<outcome::Paid>(out->value)
                                                                 : outcome::Paid{};
    }

    // The receipt's event verifies and names this quote, payer and payee; the gate admits the paid call
    // once.
    void check_paid_and_redeemed_once(const outcome::Paid& paid) {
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
};

TEST_F(PayerFlowMesh, PaidOverTheMeshAndRedeemedOnce) {
    PayerFlowEngine flow(PayerFlowConfig{policy(), registry, payer, channel, clock, {}});
    check_paid_and_redeemed_once(pay_once(flow, terms({mock_entry()})));
}

// The provider's engine settles through the node stub facilitator on Base (eip155:8453) over HTTP;
// the payer's EVM wallet signs the authorization in node. One transfer in the stub's ledger.
TEST_F(PayerFlowMesh, PaidOnTheStubFacilitatorWithANodeWallet) {
    const std::string base_usdc =
        R"({"scheme":"exact","network":"eip155:8453","amount":"2500","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
        R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
    test::StubFacilitatorProcess stub;
    std::filesystem::create_directories(dir.path / "ledger");
    std::string error;
    ASSERT_TRUE(stub.start(dir.path / "ledger", {"--network", "eip155:8453"}, error)) << error;
    http::HttpClientSettings s;
    s.runtime = rt_->handle();
    start_provider(facilitator::HttpFacilitator::create(stub.base_url(), std::nullopt, s).value(), {base_usdc});
    // The authorization's validity window is checked against real time.
    clock->set_wall_ns(rt::system_node_clock()->wall_ns());

    SpendPolicyFile allow;
    allow.defaults.allowed_networks = {"eip155:8453"};
    std::ofstream(dir.path / "spend.json") << allow.encode();
    const std::filesystem::path work = dir.path;
    SignerMap signers;
    signers["eip155"] = std::make_shared<EvmCallbackSigner>(
        test::kStubPayerAddress, [work](nlohmann::json typed) -> rt::Task<SignResult> {
            std::string why;
            std::string sig = test::sign_typed_data(typed.dump(), work, why);
            if (sig.empty()) co_return std::unexpected(why);
            co_return sig;
        });
    PayerFlowEngine flow(PayerFlowConfig{policy(), registry, payer, channel, clock, signers});
    const auto paid = pay_once(flow, terms({base_usdc}));
    check_paid_and_redeemed_once(paid);
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_TRUE(paid.receipt["transaction"].is_string()) << paid.receipt.dump();
}

}  // namespace payer_flow_mesh
}  // namespace qel::payments::flow::test_flow
