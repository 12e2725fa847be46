// The payment flows' documents on any text: a quote, a quote request and pricing terms. A document
// that reads writes canonical bytes that read back to the same document (extension members and the
// raw requirement bytes included); the checked quote reader never accepts what the plain one refuses.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/flow/documents.hpp"

QEL_FUZZ_TARGET(payments_flow_documents) {
    namespace flow = qel::payments::flow;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto q = flow::read_quote(text);
    auto checked = flow::quote_from_signed_bytes(text);
    if (!q) qel::fuzz::require(!checked.has_value());
    if (q) {
        if (auto bytes = flow::quote_canonical_bytes(*q)) {
            auto back = flow::read_quote(*bytes);
            qel::fuzz::require(back.has_value());
            qel::fuzz::require(back->requirements.raw == q->requirements.raw && back->quote_id == q->quote_id);
            auto again = flow::quote_canonical_bytes(*back);
            qel::fuzz::require(again.has_value() && *again == *bytes);
        }
    }
    if (auto r = flow::QuoteRequest::parse(text)) {
        if (auto bytes = r->canonical_bytes()) {
            auto back = flow::QuoteRequest::parse(*bytes);
            qel::fuzz::require(back.has_value() && back->nonce == r->nonce && back->signature == r->signature);
            qel::fuzz::require(back->canonical_bytes() == bytes);
        }
    }
    if (auto t = flow::PricingTerms::parse(text)) {
        qel::fuzz::require(!t->accepts.empty());
        if (auto bytes = t->canonical_bytes()) {
            auto back = flow::PricingTerms::parse(*bytes);
            qel::fuzz::require(back.has_value() && back->accepts.size() == t->accepts.size());
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_flow_documents) {
    namespace flow = qel::payments::flow;
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    std::array<uint8_t, 32> s{};
    s.fill(9);
    const auto provider = qel::zere::EntityKeypair::from_seed(s);
    s.fill(3);
    const auto payer = qel::zere::EntityKeypair::from_seed(s);
    const std::string entry =
        R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    auto req = qel::payments::x402::PaymentRequirements::parse_validated(entry);
    auto q = flow::PaymentQuote::new_unsigned(provider.entity_id(), payer.entity_id(), "12/echo", std::nullopt, *req,
                                              {"v", "h"}, 1000, 2000);
    q.extra["note"] = "kept";
    (void)qel::payments::engine::sign_quote(q, provider);
    flow::QuoteRequest r;
    r.object = "qel.payment.quote_request@1";
    r.provider = provider.entity_id();
    r.caller = payer.entity_id();
    r.capability = "12/echo";
    r.template_hash = flow::blake3_hex(entry);
    r.issued_at_ns = 1000;
    r.expires_at_ns = 2000;
    r.nonce = "00112233445566778899aabbccddeeff";
    (void)r.sign(payer);
    flow::PricingTerms t;
    t.object = "qel.pricing.terms@1";
    t.provider = provider.entity_id();
    t.capability = "echo";
    t.accepts.push_back(*req);
    t.asset_registry = {"v", "h"};
    return {
        seed(*flow::quote_canonical_bytes(q)),
        seed(*r.canonical_bytes()),
        seed(*t.canonical_bytes()),
        seed(R"({"object":"qel.payment.quote@1","signature":null})"),
        seed(R"({"requirements":"e30"})"),
        seed(""),
    };
}
