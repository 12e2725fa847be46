// The quote and pay services' records on any text: a record that reads writes compactly and reads
// back equal; a pay answer's tag may stand anywhere; refusals never crash. The quote service's
// allowance refusal as a payer reads it from the error text: a lapse read back is written and read
// again the same.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/flow/quote_service.hpp"
#include "payments/flow/wire.hpp"

QEL_FUZZ_TARGET(payments_flow_wire) {
    namespace flow = qel::payments::flow;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = flow::read_pay_response(text)) {
        auto back = flow::read_pay_response(flow::to_json(*r));
        qel::fuzz::require(back.has_value() && *back == *r);
    }
    if (auto r = flow::read_quote_wire_request(text)) {
        auto back = flow::read_quote_wire_request(flow::to_json(*r));
        qel::fuzz::require(back.has_value() && *back == *r);
    }
    if (auto r = flow::read_quote_wire_response(text)) {
        auto back = flow::read_quote_wire_response(flow::to_json(*r));
        qel::fuzz::require(back.has_value() && *back == *r);
    }
    if (auto r = flow::read_pay_wire_request(text)) {
        auto back = flow::read_pay_wire_request(flow::to_json(*r));
        qel::fuzz::require(back.has_value() && *back == *r);
    }
    if (auto b = flow::b64_decode(text)) qel::fuzz::require(flow::b64_encode(*b) == text);
    if (auto over = flow::read_quote_allowance_refusal(text); over && over->lapses_in_ms && *over->lapses_in_ms) {
        for (const auto kind :
             {flow::QuoteRequestError::Kind::CallerShareExhausted, flow::QuoteRequestError::Kind::GuardFull}) {
            const flow::QuoteRequestError e{kind, {}, 6250, *over->lapses_in_ms};
            qel::fuzz::require(flow::read_quote_allowance_refusal(e.to_string()) == over);
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_flow_wire) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"status":"served","billing_event":"{}","transaction":null})"),
        seed(R"({"reason":"quote expired","status":"rejected"})"),
        seed(R"(["failure",true,"m"])"),
        seed(R"j({"status":"pending_tier","reached":"Observed","required":"Confirmed(2)"})j"),
        seed(R"({"status":"in_progress","x":[{"status":1}]})"),
        seed(R"({"request_b64":"YQ==","template_b64":""})"),
        seed(R"(["YQ==","Yg=="])"),
        seed(R"({"quote_b64":"YQ==","payload_b64":"YQ=="})"),
        seed("YWJj"),
        seed("server returned status 0x8001: this caller already holds its share (6250) of the provider's "
             "quote-request replay guard \u2014 refusing rather than letting one identity take issuance away from "
             "every other; this refusal lapses in 35000 ms"),
        seed("this caller already holds its share (4) of the provider's quote-request replay guard \u2014 refusing "
             "rather than letting one identity take issuance away from every other; this refusal lapses in "
             "99999999999999999999 ms"),
        seed("server returned status 0x8001: the provider's quote-request replay guard is at capacity (100000) "
             "\u2014 refusing rather than forgetting a nonce that is still presentable; this refusal lapses in 12 ms"),
        seed(""),
    };
}
