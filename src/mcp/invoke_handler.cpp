#include "mcp/invoke_handler.hpp"

#include "base/json.hpp"
#include "mcp/json_value.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::mcp {

namespace invoke_detail {

zere::rpc::UnaryOutcome application(uint16_t code, std::string_view message) {
    return zere::rpc::ApplicationStatus{code, Bytes::copy_from(message)};
}

bool valid_utf8(std::span<const uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        std::size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > b.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

zere::rpc::UnaryOutcome payment_failure(std::string_view message_body, FailureSchematic schematic) {
    return failure_response(std::vector<uint8_t>(message_body.begin(), message_body.end()), std::move(schematic));
}

PaidAnswer answer_of(InvokeOutcome outcome) {
    auto app = [](uint16_t code, std::string_view message) {
        return PaidAnswer{code, std::vector<uint8_t>(message.begin(), message.end()), std::nullopt};
    };
    if (auto* mcp = std::get_if<McpError>(&outcome)) return app(kStatusMcpFailure, mcp->to_string());
    if (auto* a = std::get_if<ApplicationError>(&outcome)) return app(a->code, a->message);
    auto& result = std::get<CallToolResult>(outcome);
    auto text = encode_call_tool_result(result);
    if (result.is_error) return app(kStatusToolError, text ? *text : tool_result_text(result.content));
    if (!text) return PaidAnswer{std::nullopt, {}, text.error()};
    return PaidAnswer{std::nullopt, std::vector<uint8_t>(text->begin(), text->end()), std::nullopt};
}

zere::rpc::UnaryOutcome outcome_of(PaidAnswer answer) {
    if (answer.handler_error) return zere::rpc::HandlerError{std::move(*answer.handler_error)};
    if (answer.application_code)
        return zere::rpc::ApplicationStatus{*answer.application_code, Bytes::copy_from(answer.body)};
    zere::rpc::RpcResponse response;
    response.body = Bytes::copy_from(answer.body);
    return response;
}

}  // namespace invoke_detail

const std::vector<uint8_t>* find_request_header(std::span<const zere::rpc::RpcHeader> headers, std::string_view name) {
    for (const auto& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

namespace {

// An admitted paid call until it says `finished`: one dropped before then (its handler cancelled while
// the tool ran) tells the admission on its way out, so a second presentation waiting for its end wakes.
class OpenAdmission {
public:
    OpenAdmission(std::shared_ptr<PaymentAdmission> admission, std::string tool_id, std::string quote)
        : admission_(std::move(admission)), tool_id_(std::move(tool_id)), quote_(std::move(quote)) {}
    OpenAdmission(const OpenAdmission&) = delete;
    OpenAdmission& operator=(const OpenAdmission&) = delete;
    ~OpenAdmission() {
        if (admission_) admission_->abandoned(std::move(tool_id_), std::move(quote_));
    }
    void ended() noexcept { admission_.reset(); }

private:
    std::shared_ptr<PaymentAdmission> admission_;
    std::string tool_id_;
    std::string quote_;
};

}  // namespace

rt::Task<zere::rpc::UnaryOutcome> invoke_bridged_tool(std::shared_ptr<const BridgedToolState> state,
                                                      zere::rpc::RpcCallContext ctx) {
    using namespace invoke_detail;
    const auto& headers = ctx.request.headers;
    const std::span<const uint8_t> body = ctx.request.body.span();
    const std::span<const uint8_t> tool_id(reinterpret_cast<const uint8_t*>(state->tool_id.data()),
                                           state->tool_id.size());

    // 1. Delegation.
    bool delegated = false;
    if (state->delegation_verifier) {
        if (const auto* chain = find_request_header(headers, sdk::delegation::kDelegationMetadataKey)) {
            const auto* sig = find_request_header(headers, sdk::delegation::kDelegationSignatureMetadataKey);
            if (!sig)
                co_return application(kStatusDelegationRefused,
                                      "delegation chain present but signature header missing");
            auto verified = state->delegation_verifier->verify(tool_id, body, *chain, *sig);
            if (!verified) co_return application(kStatusDelegationRefused, verified.error().to_string());
            delegated = true;
        }
    }
    // 2. Owner scope.
    if (!delegated && !state->allow_any_caller && !state->owner_scope.contains(ctx.caller_origin_hash))
        co_return application(kStatusNotAdmitted, kOwnerScopeRefusal);
    // 3. Arguments.
    nlohmann::json arguments = nlohmann::json::object();
    if (!body.empty()) {
        auto parsed = parse_json_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!parsed) co_return application(kStatusBadRequest, "invalid JSON tool arguments: " + parsed.error().message);
        if (!parsed->is_object()) co_return application(kStatusBadRequest, "tool arguments must be a JSON object");
        arguments = std::move(*parsed);
    }
    // 4. Payment.
    std::optional<std::string> paid_quote;
    std::optional<OpenAdmission> open_admission;
    if (state->priced) {
        if (!state->payment_admission) {
            auto s = gate_missing_failure(state->tool_id);
            const std::string message = s.message;
            co_return payment_failure(message, std::move(s));
        }
        const auto* quote = find_request_header(headers, kPaymentQuoteHeader);
        if (!quote || !valid_utf8(*quote)) {
            auto s = missing_quote_failure(state->tool_id);
            const std::string message = s.message;
            co_return payment_failure(message, std::move(s));
        }
        std::optional<std::vector<uint8_t>> signature;
        if (const auto* sig = find_request_header(headers, kPaymentQuoteSigHeader)) signature = *sig;
        paid_quote = std::string(quote->begin(), quote->end());
        auto admitted = co_await state->payment_admission->admit(state->tool_id, *paid_quote, std::move(signature));
        if (auto* refusal = std::get_if<PaymentRefusal>(&admitted))
            co_return failure_response(std::move(refusal->body), std::move(refusal->schematic));
        // Served before (its answer lost on the way): the same answer again, the tool not run again.
        if (auto* kept = std::get_if<PaidAnswer>(&admitted)) co_return outcome_of(std::move(*kept));
        open_admission.emplace(state->payment_admission, state->tool_id, *paid_quote);
    }
    // 5. Invocation check.
    if (state->invocation_check) {
        auto refused = co_await (*state->invocation_check)(state->tool_id, ctx.caller_origin_hash, delegated);
        if (refused) {
            if (paid_quote) {
                open_admission->ended();
                co_await state->payment_admission->finished(state->tool_id, *paid_quote, std::nullopt);
            }
            co_return application(kStatusCheckRefused, *refused);
        }
    }
    // 6. The tool; its paid quote is spent once the tool has answered, and its answer is kept with it.
    auto outcome = co_await state->invoker->invoke(state->tool_name, std::move(arguments));
    PaidAnswer answer = answer_of(std::move(outcome));
    if (paid_quote) {
        open_admission->ended();
        co_await state->payment_admission->finished(state->tool_id, *paid_quote, answer);
    }
    co_return outcome_of(std::move(answer));
}

std::shared_ptr<zere::rpc::UnaryHandler> bridged_tool_handler(std::shared_ptr<const BridgedToolState> state) {
    return zere::rpc::unary_handler([state = std::move(state)](zere::rpc::RpcCallContext ctx) {
        return invoke_bridged_tool(state, std::move(ctx));
    });
}

}  // namespace qel::mcp
