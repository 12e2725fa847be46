// The quote service's verification in order (V1-V10 edges), single use of a signed request, and the
// nonce given back after a failed issuance; the pay service's decoding order.

#include "payments/flow/quote_service.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/pay_service.hpp"

namespace qel::payments::flow::test_flow {
namespace {

constexpr uint64_t kTol = 5'000'000'000ULL;

struct QuoteServiceTest : FlowFixture {
    std::shared_ptr<engine::PaymentEngine> engine = make_engine();
    std::shared_ptr<QuoteService> service = std::make_shared<QuoteService>(issue_context(engine));
    uint64_t now() const { return clock->wall_ns(); }

    QuoteRequest request(const std::string& tmpl = mock_entry()) {
        QuoteRequest r;
        r.object = "qel.payment.quote_request@1";
        r.provider = provider->entity_id();
        r.caller = payer->entity_id();
        r.capability = "12/echo";
        r.template_hash = blake3_hex(tmpl);
        r.issued_at_ns = now();
        r.expires_at_ns = now() + 30'000'000'000ULL;
        r.nonce = "n-1";
        return r;
    }
    // Sent by the payer's own node unless `sender` names another origin.
    std::string send(QuoteRequest r, bool sign = true, const std::string& tmpl = mock_entry(),
                     std::optional<uint64_t> sender = std::nullopt) {
        if (sign) {
            EXPECT_TRUE(r.sign(*payer));
        }
        QuoteWireRequest w{b64_encode(*r.canonical_bytes()), b64_encode(tmpl)};
        auto out = run(service->handle(std::move(w), sender.value_or(payer->origin_hash())));
        return out ? "quote" : out.error().message;
    }
    auto handle(QuoteWireRequest w) { return run(service->handle(std::move(w), payer->origin_hash())); }
};

TEST_F(QuoteServiceTest, VerificationEdgesInOrder) {
    auto edit = [&](auto f) {
        auto r = request();
        f(r);
        return r;
    };
    const std::string expired = "quote request expired";
    const struct {
        QuoteRequest req;
        bool sign;
        std::string want;
    } rows[] = {
        {edit([](auto& r) { r.object = "qel.payment.quote@1"; }), true,
         "quote request envelope invalid: envelope object tag mismatch: wrong_object: expected "
         "`qel.payment.quote_request@1`, got `qel.payment.quote@1`"},
        {edit([](auto& r) { r.nonce = std::string(129, 'n'); }), false,
         "quote request nonce is longer than the 128-byte limit"},
        {edit([](auto& r) { r.provider[0] ^= 1; }), false, "quote request envelope invalid: envelope is unsigned"},
        {edit([](auto& r) { r.provider[0] ^= 1; }), true, "quote request is addressed to a different provider"},
        {edit([](auto& r) { r.template_hash = blake3_hex(mock_entry("1")); }), true,
         "quote request does not bind the template it was sent with"},
        {edit([&](auto& r) { r.expires_at_ns = r.issued_at_ns; }), true,
         "quote request validity window is empty or inverted"},
        {edit([&](auto& r) { r.expires_at_ns = r.issued_at_ns + 60'000'000'001ULL; }), true,
         "quote request claims a 60000000001ns lifetime, over the 60000000000ns ceiling \u2014 a long-lived signed "
         "request is a replayable credential"},
        {edit([&](auto& r) {
             r.nonce = "lifetime-ok";
             r.expires_at_ns = r.issued_at_ns + 60'000'000'000ULL;
         }),
         true, "quote"},
        {edit([&](auto& r) {
             r.issued_at_ns = now() - 20'000'000'000ULL;
             r.expires_at_ns = now() - kTol;
         }),
         true, expired},
        {edit([&](auto& r) {
             r.nonce = "just-in-time";
             r.issued_at_ns = now() - 20'000'000'000ULL;
             r.expires_at_ns = now() - kTol + 1;
         }),
         true, "quote"},
        {edit([&](auto& r) {
             r.nonce = "future-edge";
             r.issued_at_ns = now() + kTol;
             r.expires_at_ns = now() + kTol + 1000;
         }),
         true, "quote"},
        {edit([&](auto& r) {
             r.issued_at_ns = now() + kTol + 1;
             r.expires_at_ns = now() + kTol + 1000;
         }),
         true, "quote request is not yet valid (issued in the future beyond tolerance)"},
    };
    for (const auto& row : rows) EXPECT_EQ(send(row.req, row.sign), row.want) << row.want;
    // the payer's signed request sent by another peer: refused after the signature, before the provider
    const std::string not_sender =
        "quote request names a caller other than the peer that sent it \u2014 a quote is asked for by the identity it "
        "is issued to";
    const uint64_t other_peer = provider->origin_hash();
    EXPECT_EQ(send(edit([](auto& r) { r.nonce = "relayed"; }), true, mock_entry(), other_peer), not_sender);
    EXPECT_EQ(send(edit([](auto& r) { r.provider[0] ^= 1; }), true, mock_entry(), other_peer), not_sender);
    EXPECT_EQ(send(edit([](auto& r) { r.nonce = "relayed"; }), false, mock_entry(), other_peer),
              "quote request envelope invalid: envelope is unsigned");
    EXPECT_EQ(send(edit([](auto& r) { r.nonce = "relayed"; })), "quote");  // its nonce was not spent
    // a signature by someone else
    auto r = request();
    r.nonce = "other-signer";
    EXPECT_TRUE(r.sign(*payer));
    r.signature->at(0) ^= 1;
    EXPECT_EQ(send(r, false),
              "quote request envelope invalid: envelope signature does not verify against the signer identity");
    // the template re-spaced: the hash covers the bytes
    const std::string spaced = std::string(" ") + mock_entry();
    auto s = request(mock_entry());
    s.nonce = "spaced";
    EXPECT_EQ(send(s, true, spaced), "quote request does not bind the template it was sent with");
}

TEST_F(QuoteServiceTest, SingleUseAndReleaseAfterFailedIssuance) {
    auto r = request();
    ASSERT_TRUE(r.sign(*payer));
    EXPECT_EQ(send(r, false), "quote");
    EXPECT_EQ(
        send(r, false),
        "quote request nonce was already used \u2014 a signed quote request is single-use; derive a new one rather "
        "than re-sending this one");
    // a forged template is refused by the issuer and the nonce is given back
    const std::string forged = mock_entry("1");
    auto f = request(forged);
    f.nonce = "forged";
    ASSERT_TRUE(f.sign(*payer));
    EXPECT_EQ(send(f, false, forged), "template is not one of the announced accepts[] entries for `12/echo`");
    {
        std::lock_guard lk(service->guard_mutex());
        EXPECT_EQ(service->guard().caller_count(payer->entity_id()), 1u);
    }
    engine->register_terms("echo", {entry(mock_entry()), entry(forged)});
    EXPECT_EQ(send(f, false, forged), "quote");
    // step errors before the verification
    EXPECT_TRUE(handle({"!", ""}).error().message.starts_with("quote request is not base64: "));
    EXPECT_EQ(handle({"!", ""}).error().kind, PaymentError::Kind::Malformed);
    EXPECT_TRUE(handle({"", ""}).error().message.starts_with("quote request is not a valid envelope: "));
    auto good = request();
    good.nonce = "t";
    ASSERT_TRUE(good.sign(*payer));
    auto bad_template = handle({b64_encode(*good.canonical_bytes()), "YQ"});
    EXPECT_TRUE(bad_template.error().message.starts_with("template is not base64: ")) << bad_template.error();
    auto not_json = handle({b64_encode(*good.canonical_bytes()), b64_encode("{")});
    EXPECT_TRUE(not_json.error().message.starts_with("x402 document is not UTF-8 JSON: ")) << not_json.error();
}

TEST_F(QuoteServiceTest, PayServiceDecodesInOrder) {
    PayService pay(issue_context(engine));
    auto err = [&](PayWireRequest w) {
        auto r = run(pay.handle(std::move(w)));
        return r ? std::string(r->status()) : r.error().message;
    };
    EXPECT_TRUE(err({"!", "!"}).starts_with("quote is not base64: "));
    EXPECT_TRUE(err({"", "!"}).starts_with("payload is not base64: "));
    const std::string string_payload = R"({"x402Version":2,"accepted":)" + mock_entry() + R"(,"payload":"no"})";
    EXPECT_EQ(err({"", b64_encode(string_payload)}),
              "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object");
    // a quote with a flipped byte: the envelope's text, no engine call
    auto issued = run(issue_quote(issue_context(engine), payer->entity_id(), "12/echo", entry(mock_entry())));
    ASSERT_TRUE(issued);
    std::string flipped = *issued;
    flipped[flipped.find("12/echo") + 3] = 'X';
    const std::string payload = R"({"x402Version":2,"accepted":)" + mock_entry() + R"(,"payload":{"n":"1"}})";
    EXPECT_TRUE(
        err({b64_encode(flipped), b64_encode(payload)}).starts_with("envelope field invalid: terms_hash mismatch"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "state.json"));
}

// Terms registered for as long as a publication holds them: once it lets go, the tool is neither
// quoted nor paid, and nothing reaches the engine's state.
TEST_F(QuoteServiceTest, WithdrawnTermsAreNeitherQuotedNorPaid) {
    auto e = std::make_shared<engine::PaymentEngine>(rt->handle(), engine->config());
    auto held = std::make_optional(e->register_terms_while_held("echo", {entry(mock_entry())}));
    auto issued = run(issue_quote(issue_context(e), payer->entity_id(), "12/echo", entry(mock_entry())));
    ASSERT_TRUE(issued) << issued.error();
    held.reset();
    EXPECT_FALSE(e->registered_terms("echo"));
    auto again = run(issue_quote(issue_context(e), payer->entity_id(), "12/echo", entry(mock_entry())));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), PaymentError::refused("no pricing terms for `12/echo`"));
    PayService pay(issue_context(e));
    const std::string payload = R"({"x402Version":2,"accepted":)" + mock_entry() + R"(,"payload":{"n":"1"}})";
    auto answer = run(pay.handle({b64_encode(*issued), b64_encode(payload)}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (PayResponse{pay::Rejected{"no pricing terms for `12/echo`"}}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "state.json"));
    // A later registration of the same tool is not taken away by an older one's release.
    auto first = e->register_terms_while_held("echo", {entry(mock_entry())});
    auto second = e->register_terms_while_held("echo", {entry(mock_entry())});
    first.release();
    EXPECT_TRUE(e->registered_terms("echo"));
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
