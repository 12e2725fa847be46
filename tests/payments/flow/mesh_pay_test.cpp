// Two nodes on 127.0.0.1: a provider serving quote and pay over an engine with the mock facilitator,
// a payer on the mesh payment channel. Paid once, the gate redeems once; replays and tampering are
// refused where they are meant to be.

#include "payments/billing/event.hpp"
#include "payments/flow/fixtures_mesh.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "runtime/time.hpp"
#include "sdk/json_call.hpp"
#include "support/wait.hpp"

namespace qel::payments::flow::test_flow {
namespace {

struct MeshPay : MeshPayFixture {
    std::string quote(const std::string& tmpl = mock_entry()) {
        auto q = run(channel->quote(payer->entity_id(), provider->entity_id(), capability, tmpl));
        EXPECT_TRUE(q) << q.error().message;
        return q ? *q : std::string();
    }
    std::string payment_for(const std::string& quote_bytes) {
        auto q = quote_from_signed_bytes(quote_bytes);
        EXPECT_TRUE(q);
        auto p = run(author_payment(PayerContext{{}, payer->entity_id()}, *q, PaymentFlowKind::Mesh));
        EXPECT_TRUE(p) << p.error();
        return p->bytes;
    }
    std::string pay(const std::string& q, const std::string& p) {
        auto r = run(channel->pay(q, p));
        if (!r) return "error: " + r.error().message;
        std::string out(r->status());
        if (auto* rej = std::get_if<pay::Rejected>(&r->value)) out += ": " + rej->reason;
        return out;
    }
    std::vector<uint8_t> binding(const std::string& quote_id, const std::string& tool) {
        const auto bytes = invocation_binding_bytes(quote_id, tool);
        auto sig = payer->sign({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        return {sig.begin(), sig.end()};
    }
    std::string redeem(const std::string& tool, const std::string& qid, std::optional<std::vector<uint8_t>> sig) {
        EnginePaymentGate gate(engine);
        auto r = run(gate.redeem(tool, qid, std::move(sig)));
        if (std::holds_alternative<GateAdmitted>(r)) return "admitted";
        return std::get<GateRejection>(r).schematic.reason;
    }
};

TEST_F(MeshPay, PaidOnceRedeemedOnce) {
    const std::string q = quote();
    auto decoded = quote_from_signed_bytes(q);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->caller, payer->entity_id());
    EXPECT_EQ(decoded->capability, capability);
    EXPECT_EQ(decoded->requirements.raw, mock_entry());
    const std::string p = payment_for(q);
    auto r = run(channel->pay(q, p));
    ASSERT_TRUE(r) << r.error().message;
    auto* served_answer = std::get_if<pay::Served>(&r->value);
    ASSERT_NE(served_answer, nullptr) << to_json(*r);
    auto event = billing::BillingEvent::parse_verified(served_answer->billing_event);
    ASSERT_TRUE(event) << event.error().to_string();
    EXPECT_EQ(event->quote_id, decoded->quote_id);
    EXPECT_EQ(event->payer, payer->entity_id());
    // the same payment again: the stored event
    auto again = run(channel->pay(q, p));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);

    const std::string qid = decoded->quote_id;
    EXPECT_EQ(redeem("other", qid, binding(qid, "other")), "wrong_tool_binding");
    EXPECT_EQ(redeem("echo", qid, binding(qid, "other")), "binding_rejected");
    EXPECT_EQ(redeem("echo", qid, std::nullopt), "binding_required");
    EXPECT_EQ(redeem("echo", qid, binding(qid, "echo")), "admitted");
    EXPECT_EQ(redeem("echo", qid, binding(qid, "echo")), "already_redeemed");

    // the payment of quote A presented for quote B (asked for within the same clock reading: another
    // quote id all the same)
    const std::string q2 = quote();
    EXPECT_EQ(pay(q2, p), "rejected: payload already consumed by another quote");
    // an unpaid quote at the gate
    EXPECT_EQ(
        redeem("echo", quote_from_signed_bytes(q2)->quote_id, binding(quote_from_signed_bytes(q2)->quote_id, "echo")),
        "unknown_quote");
}

TEST_F(MeshPay, ReplaysAndTampering) {
    // the same signed request twice
    auto wire = channel->build_quote_request(payer->entity_id(), provider->entity_id(), capability, mock_entry());
    ASSERT_TRUE(wire);
    auto call = [&](QuoteWireRequest w) {
        return run(
            sdk::typed_call<QuoteWireRequest, QuoteWireResponse>(a, b->node_id(), std::string(kQuoteService), w));
    };
    ASSERT_TRUE(call(*wire));
    auto second = call(*wire);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, sdk::QRPC_TYPED_HANDLER_ERROR);
    EXPECT_NE(second.error().message.find("nonce was already used"), std::string::npos);
    // a forged template: amount "1"
    auto forged = run(channel->quote(payer->entity_id(), provider->entity_id(), capability, mock_entry("1")));
    ASSERT_FALSE(forged);
    EXPECT_FALSE(forged.error().retryable);
    EXPECT_EQ(forged.error().message,
              "server returned status 0x8001: template is not one of the announced accepts[] "
              "entries for `" +
                  capability + "`");
    // a flipped byte in the quote bytes: refused by the client before sending, and by the service
    std::string q = quote();
    const std::string p = payment_for(q);
    q[q.find(',', q.find("\"expires_at_ns\":")) - 1] ^= 1;
    EXPECT_EQ(pay(q, p), "error: envelope signature does not verify against the signer identity");
    auto raw = run(sdk::typed_call<PayWireRequest, PayResponse>(a, b->node_id(), std::string(kPayService),
                                                                PayWireRequest{b64_encode(q), b64_encode(p)}));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "envelope signature does not verify against the signer identity");
    auto state = load_store_file_now<engine::EngineState>(dir.path / "state.json");
    EXPECT_TRUE(!state || state->quotes.empty());
    // an expired quote is sent and refused by the engine
    const std::string late = quote();
    // The nodes run on the clock the quote expires by: what the streams still wait to have acknowledged
    // is let in first, or the jump would pass their give-up silence and fail the live peer.
    auto settled = [](const zere::node::ZereNode& on, uint64_t peer) {
        bool idle = true;
        on.peers()->peers->with(peer, [&](const zere::peers::PeerInfo& p) {
            if (p.session) idle = !p.session->streams().has_unacked();
        });
        return idle;
    };
    // The clock moves while it waits: a datagram lost on a loaded machine is sent again only when its
    // resend timer comes due on this clock. By less than the streams' 10 s give-up silence.
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return settled(*a, b->node_id()) && settled(*b, a->node_id()); }, std::chrono::seconds(5)));
    clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(pay(late, payment_for(late)), "rejected: quote expired");
    // a public-only channel identity sends nothing
    auto public_only = std::make_shared<zere::EntityKeypair>(zere::EntityKeypair::public_only(payer->entity_id()));
    ZerePaymentChannel ro(a, public_only, clock);
    auto refused = run(ro.quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    EXPECT_EQ(refused.error().message,
              "signing the quote request: signing failed: keypair is public-only; signing is not available");
    auto other = run(ro.quote(provider->entity_id(), provider->entity_id(), "bad", mock_entry()));
    EXPECT_EQ(other.error().message,
              "the flow's caller identity does not match this channel's signing identity \u2014 a "
              "quote request must be signed by the identity it names");
}

// C holds A's signed quote request (seen on its way, or handed over) and sends it as its own: the
// provider quotes a caller only to that caller, and A's nonce stays A's to use.
TEST_F(MeshPay, AQuoteRequestSentByAnotherPeerIsRefused) {
    auto wire = channel->build_quote_request(payer->entity_id(), provider->entity_id(), capability, mock_entry());
    ASSERT_TRUE(wire);
    auto call = [&](const zere::rpc::test::Node& from) {
        return run(sdk::typed_call<QuoteWireRequest, QuoteWireResponse>(from, b->node_id(), std::string(kQuoteService),
                                                                        *wire));
    };
    auto relayed = call(c);
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().status, sdk::QRPC_TYPED_HANDLER_ERROR);
    EXPECT_EQ(relayed.error().message,
              "quote request names a caller other than the peer that sent it \u2014 a quote is asked for by the "
              "identity it is issued to");
    auto own = call(a);
    ASSERT_TRUE(own) << own.error().to_string();
    auto quote = quote_from_signed_bytes(*b64_decode(own->quote_b64));
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->caller, payer->entity_id());
}

// A facilitator that never answers a settle: the provider's pay handler waits on it.
class SilentSettle final : public facilitator::Facilitator {
public:
    facilitator::VerifierRef descriptor() const override { return {std::nullopt, "silent"}; }
    rt::Task<Result<facilitator::VerifyResponse, facilitator::FacilitatorError>> verify(
        const x402::DecodedPaymentPayload& p, const x402::ValidatedRequirements& r) const override {
        co_return mock_.verify_now(p, r);
    }
    rt::Task<Result<facilitator::SettlementResponse, facilitator::FacilitatorError>> settle(
        const x402::DecodedPaymentPayload&, const x402::ValidatedRequirements&) const override {
        // A settle that never answers: the pay call's deadline ends the wait.
        co_await rt::sleep(std::chrono::hours(1));
        co_return std::unexpected(facilitator::FacilitatorError::timeout("never"));
    }

private:
    facilitator::MockFacilitator mock_;
};

// A pay call whose provider never answers ends at its deadline (the channel's own, or the one the
// call gives) with an error naming the service and the provider's node; retryable.
TEST_F(MeshPay, PayEndsAtItsDeadlineNamingServiceAndPeer) {
    start_provider(std::make_shared<SilentSettle>(), {mock_entry()});
    EXPECT_EQ(channel->deadlines(), (PaymentChannelDeadlines{15'000, 120'000}));
    const std::string q = quote();
    const std::string p = payment_for(q);
    const auto started = std::chrono::steady_clock::now();
    auto r = run(channel->pay(q, p, 300));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.error().message, "no answer from node " + std::to_string(b->node_id()) +
                                     " to `qel.payments.pay.v1` within 300 ms (the provider is unreachable, down, "
                                     "or does not serve the mesh payment services)");
    EXPECT_TRUE(r.error().retryable);
    // The channel's configured deadline holds when the call gives none.
    ZerePaymentChannel short_wait(a, payer, clock, PaymentChannelDeadlines{15'000, 300});
    auto q2 = run(short_wait.quote(payer->entity_id(), provider->entity_id(), capability, mock_entry()));
    ASSERT_TRUE(q2) << q2.error().message;
    auto r2 = run(short_wait.pay(*q2, payment_for(*q2)));
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message.find("within 300 ms") != std::string::npos) << r2.error().message;
}

// The pay call's own wait: the configured one, but no more than half of what is left of the quote's
// validity (a call lost to a provider restart then ends while the payment can be presented again),
// and never under the floor.
TEST(PayWait, HalfOfTheQuotesRemainingValidityAtMost) {
    constexpr uint64_t kNow = 1'700'000'000'000'000'000ULL;
    constexpr uint64_t kS = 1'000'000'000ULL;
    struct Case {
        uint64_t longest_ms, expires_at_ns, want_ms;
    };
    for (const Case& c : {Case{120'000, kNow + 60 * kS, 30'000}, Case{120'000, kNow + 600 * kS, 120'000},
                          Case{1'000, kNow + 60 * kS, 1'000}, Case{120'000, kNow + kS, kShortestPayWaitMs},
                          Case{120'000, kNow - kS, kShortestPayWaitMs}, Case{120'000, UINT64_MAX, 120'000}})
        EXPECT_EQ(pay_wait_ms(c.longest_ms, c.expires_at_ns, kNow), c.want_ms)
            << c.longest_ms << " ms, expiring at " << c.expires_at_ns;
}

TEST_F(MeshPay, UnreachableProviderIsRetryable) {
    auto r = run(channel->quote(payer->entity_id(), provider->entity_id(), "424242/echo", mock_entry()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().retryable) << r.error().message;
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
