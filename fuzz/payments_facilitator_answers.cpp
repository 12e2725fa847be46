// The facilitator's answer readers on any bytes: the first byte picks VerifyResponse, SettlementResponse
// or SupportedResponse, the rest is the answer. A verify answer that reads keeps its bytes and, when
// invalid, a reason; a settlement that reads passes its own check; refusals carry their document's
// prefix. The request splicer either refuses a carried text or writes a body that is one JSON value.
// A chain's answer to authorizationState is a used/unused bit or an "authorization state: " refusal.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/facilitator/chain_state.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/responses.hpp"
#include "payments/x402/documents.hpp"

QEL_FUZZ_TARGET(payments_facilitator_answers) {
    using namespace qel::payments::facilitator;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const std::string text(qel::fuzz::FuzzInput::text(in.rest()));
    switch (mode % 5) {
        case 0: {
            auto v = VerifyResponse::decode(text);
            if (v) {
                qel::fuzz::require(v->raw == text && (v->is_valid || v->invalid_reason.has_value()));
            } else {
                const std::string r = v.error().render();
                qel::fuzz::require(
                    r.starts_with("x402 document is not UTF-8 JSON: VerifyResponse: ") ||
                    r == "x402 document failed validation: VerifyResponse invalid without an invalidReason");
            }
            break;
        }
        case 1: {
            auto s = SettlementResponse::decode(text);
            if (s) {
                qel::fuzz::require(s->raw == text && s->validate().has_value());
                qel::fuzz::require(!s->success || !s->transaction.empty());
            } else {
                const std::string r = s.error().render();
                qel::fuzz::require(r.starts_with("x402 document is not UTF-8 JSON: SettlementResponse: ") ||
                                   r.starts_with("x402 document failed validation: SettlementResponse."));
            }
            break;
        }
        case 2: (void)SupportedResponse::read(text); break;
        case 4: {
            auto used = read_authorization_state(text);
            if (!used) qel::fuzz::require(used.error().message.starts_with("authorization state: "));
            break;
        }
        default: {
            const std::size_t half = text.size() / 2;
            auto body =
                splice_request_body(std::string_view(text).substr(0, half), std::string_view(text).substr(half));
            if (body) {
                // The carried texts were checked as JSON (UTF-8 included): the body is one JSON value
                // by the grammar (numbers beyond the double range included).
                qel::json_record::TextReader rd(*body);
                qel::fuzz::require(rd.skip().has_value() && rd.finish().has_value());
            } else {
                qel::fuzz::require(body.error().message.starts_with("payload carry: ") ||
                                   body.error().message.starts_with("requirements carry: "));
            }
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_facilitator_answers) {
    auto seed = [](uint8_t mode, std::string_view t) {
        // Built in one step: g++ 12 misreads an insert after a one-byte vector as out of bounds.
        std::vector<uint8_t> s(t.size() + 1);
        s[0] = mode;
        std::copy(t.begin(), t.end(), s.begin() + 1);
        return s;
    };
    return {
        seed(0, R"({"isValid":true})"),
        seed(0, R"({"isValid":false,"invalidReason":"expired","extra":{"b":[1,{"a":null}],"a":1.5}})"),
        seed(0, R"([false,"expired"])"),
        seed(0, R"({"isValid":true,"isValid":false})"),
        seed(1, R"({"success":true,"transaction":"0xabc","network":"eip155:84532","amount":"10"})"),
        seed(1, R"({"success":false,"transaction":"","network":"eip155:84532","errorReason":"expired"})"),
        seed(1, R"([true,null,"0xp","0xabc","eip155:1",null,{"k":[1]}])"),
        seed(
            2,
            R"({"kinds":[{"x402Version":2,"scheme":"exact","network":"eip155:84532"}],"signers":{"eip155:*":["0x1"]}})"),
        seed(2, R"({"kinds":[],"extensions":["a"]})"),
        seed(3, R"({"a":1}  [1,2])"),
        seed(
            4,
            R"({"jsonrpc":"2.0","id":1,"result":"0x0000000000000000000000000000000000000000000000000000000000000001"})"),
        seed(4, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted"}})"),
    };
}
