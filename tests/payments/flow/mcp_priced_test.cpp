// A priced MCP tool behind the engine's gate, end to end on 127.0.0.1: the payer on B pays over the
// mesh, then invokes the tool on A with the quote id and the binding signature in the invocation
// headers: admitted once; presented again (a payer whose answer was lost) it is given the kept answer
// without a second run, and a gate that kept no answer (a restarted provider) refuses it as
// "already_redeemed"; a binding over another tool is "binding_rejected". Its record compacted to a
// tombstone by a later paid call, it is still given the kept answer.

#include <algorithm>

#include "mcp/mesh_support.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/pay_service.hpp"
#include "payments/store/store.hpp"

namespace qel::payments::flow::test_flow {
namespace {

class McpPriced : public mcp::test::McpMesh {
protected:
    test::TempDir dir{"qel-flow-mcp"};
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded_keypair(9));
    std::shared_ptr<const zere::EntityKeypair> payer;  // B's own identity: quotes are asked for by their caller

    Result<zere::rpc::UnaryReply, zere::rpc::RpcError> call_tool(const std::string& tool,
                                                                 std::vector<zere::rpc::RpcHeader> headers) {
        zere::rpc::CallOptions o;
        o.request_headers = std::move(headers);
        return run(zere::rpc::ZereRpc::for_node(*b).call(a->node_id(), tool, Bytes::copy_from(std::string("{}")),
                                                         std::move(o)));
    }
    static std::string schematic_reason(const Result<zere::rpc::UnaryReply, zere::rpc::RpcError>& r) {
        if (r) return "ok";
        for (const auto& h : r.error().headers) {
            if (h.name != mcp::kFailureSchematicHeader) continue;
            auto s = mcp::FailureSchematic::from_json(std::string(h.value.begin(), h.value.end()));
            return s ? s->reason : "unreadable schematic";
        }
        return "no schematic: " + r.error().to_string();
    }
};

TEST_F(McpPriced, PaidCallServedOnceAndItsAnswerKept) {
    payer = std::make_shared<const zere::EntityKeypair>(b->identity());
    const auto registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    engine::EngineConfig c;
    c.registry = registry;
    c.registry_ref = *registry.registry_ref();
    c.provider = provider;
    c.state_path = dir.path / "state.json";
    c.billing_log_path = dir.path / "billing.jsonl";
    c.facilitator = std::make_shared<facilitator::MockFacilitator>();
    c.kept_served_quotes = 0;  // a done record is compacted by the next paid call
    auto engine = std::make_shared<engine::PaymentEngine>(rt_->handle(), c);
    engine->register_terms("echo", {entry(mock_entry())});
    QuoteIssueContext ctx;
    ctx.engine = engine;
    ctx.clock = clock;
    auto services = serve_payment_services(a, ctx);
    ASSERT_TRUE(services) << services.error();

    mcp::WrapConfig config = open_config();
    config.pricing["echo"] = R"({"object":"qel.pricing.terms@1"})";
    config.payment_admission = std::make_shared<EnginePaymentGate>(engine);
    auto pub = publish_ok(a, {mcp::test::tool("echo"), mcp::test::tool("other")}, config);

    ZerePaymentChannel channel(b, payer, clock);
    const std::string capability = std::to_string(a->node_id()) + "/echo";
    auto quote = run(channel.quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    ASSERT_TRUE(quote) << quote.error().message;
    auto decoded = quote_from_signed_bytes(*quote);
    ASSERT_TRUE(decoded);
    auto payment = run(author_payment(PayerContext{{}, payer->entity_id()}, *decoded, PaymentFlowKind::Mesh));
    ASSERT_TRUE(payment);
    auto paid = run(channel.pay(*quote, payment->bytes));
    ASSERT_TRUE(paid && paid->status() == "served");

    auto headers = [&](const std::string& tool) {
        const auto bytes = invocation_binding_bytes(decoded->quote_id, tool);
        const auto sig = payer->sign({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        return std::vector<zere::rpc::RpcHeader>{
            {std::string(kQuoteMetadataKey), std::vector<uint8_t>(decoded->quote_id.begin(), decoded->quote_id.end())},
            {std::string(kQuoteSignatureMetadataKey), std::vector<uint8_t>(sig.begin(), sig.end())}};
    };
    EXPECT_EQ(schematic_reason(call_tool("echo", headers("other"))), "binding_rejected");
    EXPECT_EQ(invoker->calls.load(), 0);
    auto first = call_tool("echo", headers("echo"));
    ASSERT_TRUE(first) << schematic_reason(first);
    EXPECT_EQ(invoker->calls.load(), 1);
    auto again = call_tool("echo", headers("echo"));
    ASSERT_TRUE(again) << schematic_reason(again);
    EXPECT_TRUE(std::ranges::equal(again->body.span(), first->body.span()));
    EXPECT_EQ(invoker->calls.load(), 1);

    EnginePaymentGate restarted(engine);
    const auto bytes = invocation_binding_bytes(decoded->quote_id, "echo");
    const auto sig = payer->sign({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    auto refused = run(restarted.admit("echo", decoded->quote_id, std::vector<uint8_t>(sig.begin(), sig.end())));
    ASSERT_TRUE(std::holds_alternative<mcp::PaymentRefusal>(refused));
    EXPECT_EQ(std::get<mcp::PaymentRefusal>(refused).schematic.reason, "already_redeemed");

    // Another paid call compacts the first one's record; the first payment presented again is still
    // answered from the kept answer, with no second run and no second payment.
    auto next = run(channel.quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    ASSERT_TRUE(next) << next.error().message;
    auto next_decoded = quote_from_signed_bytes(*next);
    ASSERT_TRUE(next_decoded);
    auto next_payment = run(author_payment(PayerContext{{}, payer->entity_id()}, *next_decoded, PaymentFlowKind::Mesh));
    ASSERT_TRUE(next_payment);
    auto next_paid = run(channel.pay(*next, next_payment->bytes));
    ASSERT_TRUE(next_paid && next_paid->status() == "served");
    auto state = load_store_file_now<engine::EngineState>(c.state_path);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->quotes.at(decoded->quote_id).is_tombstone());
    auto buried = call_tool("echo", headers("echo"));
    ASSERT_TRUE(buried) << schematic_reason(buried);
    EXPECT_TRUE(std::ranges::equal(buried->body.span(), first->body.span()));
    EXPECT_EQ(invoker->calls.load(), 1);
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
