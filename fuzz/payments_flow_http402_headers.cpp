// The paid fetch's readers of a server's headers and body (the first byte picks one): the
// `payment-required` demand, the `payment-response` settlement and the refusal excerpt. A demand that
// reads has entries that normalize to bytes which normalize to themselves; a settlement that reads
// reads again from its own bytes; an excerpt is text that the excerpt leaves unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/flow/http402.hpp"
#include "payments/flow/payer_flow.hpp"

namespace payments_flow_http402_headers_fuzz {

using namespace qel::payments::flow;

void demand_consumers(const qel::payments::x402::DecodedPaymentRequired& d) {
    static const SignerMap no_signers;
    for (const auto& e : d.document.accepts) {
        (void)signer_supports(no_signers, e);
        auto n = normalize_entry(e);
        qel::fuzz::require(n.has_value());
        auto again = normalize_entry(n->requirements);
        qel::fuzz::require(again.has_value() && again->raw == n->raw);
    }
    const std::string offers = settleable_offers(d.document.accepts);
    qel::fuzz::require(offers.front() == '[' && offers.back() == ']');
}

}  // namespace payments_flow_http402_headers_fuzz

QEL_FUZZ_TARGET(payments_flow_http402_headers) {
    using namespace payments_flow_http402_headers_fuzz;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const std::string text(qel::fuzz::FuzzInput::text(in.rest()));
    switch (mode % 3) {
        case 0: {
            auto d = read_payment_demand(text);
            if (!d) {
                qel::fuzz::require(d.error().message.starts_with("PAYMENT-REQUIRED header: "));
                return 0;
            }
            demand_consumers(*d);
            break;
        }
        case 1: {
            auto s = read_settlement_header(text);
            if (!s) return 0;
            auto again = read_settlement_header(qel::payments::x402::encode_carry(*s));
            qel::fuzz::require(again == s);
            break;
        }
        default: {
            const std::string e = body_excerpt(text);
            qel::fuzz::require(e.size() <= 3 * kRefusalExcerptBytes);
            qel::fuzz::require(body_excerpt(e, e.size()) == e);
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_flow_http402_headers) {
    auto seed = [](uint8_t mode, std::string_view t) {
        std::vector<uint8_t> s(t.size() + 1);
        s[0] = mode;
        std::copy(t.begin(), t.end(), s.begin() + 1);
        return s;
    };
    const std::string mock =
        R"({"scheme":"mock","network":"mock:qel","amount":"5","asset":"musd","payTo":"p","maxTimeoutSeconds":60})";
    const std::string evm =
        R"({"scheme":"exact","network":"eip155:84532","amount":"10000","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","payTo":"0xB","maxTimeoutSeconds":0,"extra":{"name":"USDC","version":"2"}})";
    using qel::payments::x402::encode_carry;
    return {
        seed(0, encode_carry(R"({"x402Version":2,"accepts":[)" + evm + "," + mock + "]}")),
        seed(0, encode_carry(R"({"x402Version":1,"accepts":[)" + mock + "]}")),
        seed(0, encode_carry(R"({"x402Version":2,"accepts":[]})")),
        seed(0, "not base64"),
        seed(1, encode_carry(R"({"success":true,"transaction":"0xabc","network":"eip155:84532","amount":"10000"})")),
        seed(1, encode_carry(R"({"success":false,"errorReason":"x","transaction":"","network":"mock:qel"})")),
        seed(2, std::string(300, 'e') + "\xE2\x82"),
        seed(2, "caf\xC3\xA9 \xFF\xFE"),
    };
}
