#pragma once
// The records of the mesh services "qel.payments.quote.v1" and "qel.payments.pay.v1". Documents
// inside travel as base64 (standard alphabet, padded; only canonical text decodes) of their exact
// bytes. `PayResponse` is tagged by its `status` member, found anywhere in the object; `transaction`
// of `Served` is written as null when absent, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record_text.hpp"
#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "payments/engine/verification.hpp"
#include "payments/error.hpp"
#include "sdk/json_call.hpp"

namespace qel::payments::flow {

inline constexpr std::string_view kQuoteService = "qel.payments.quote.v1";
inline constexpr std::string_view kPayService = "qel.payments.pay.v1";

struct QuoteWireRequest {
    std::string request_b64;
    std::string template_b64;
    friend bool operator==(const QuoteWireRequest&, const QuoteWireRequest&) = default;
};
struct QuoteWireResponse {
    std::string quote_b64;
    friend bool operator==(const QuoteWireResponse&, const QuoteWireResponse&) = default;
};
struct PayWireRequest {
    std::string quote_b64;
    std::string payload_b64;
    friend bool operator==(const PayWireRequest&, const PayWireRequest&) = default;
};

namespace pay {
struct Served {
    std::string billing_event;  // the signed event's canonical JSON text
    std::optional<std::string> transaction;
    friend bool operator==(const Served&, const Served&) = default;
};
struct PendingTier {
    std::string reached;  // "Observed", "Confirmed(n)", "Final"
    std::string required;
    friend bool operator==(const PendingTier&, const PendingTier&) = default;
};
struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Invalidated {
    std::string reason;  // "Reorg", "Expired", "Replay", "AmountMismatch", "Rejected"
    friend bool operator==(const Invalidated&, const Invalidated&) = default;
};
struct Exception {
    std::string kind;  // "Overpayment"
    friend bool operator==(const Exception&, const Exception&) = default;
};
struct InProgress {
    friend bool operator==(const InProgress&, const InProgress&) = default;
};
struct Failure {
    bool retryable = false;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};
}  // namespace pay

struct PayResponse {
    std::variant<pay::Served, pay::PendingTier, pay::Rejected, pay::Invalidated, pay::Exception, pay::InProgress,
                 pay::Failure>
        value;
    // "served", "pending_tier", "rejected", "invalidated", "exception", "in_progress", "failure"
    std::string_view status() const noexcept;
    friend bool operator==(const PayResponse&, const PayResponse&) = default;
};

// "Observed", "Confirmed(<n>)", "Final".
std::string tier_text(const engine::VerificationTier& tier);

// Compact JSON writers and whole-text readers (one value, whitespace around it).
std::string to_json(const QuoteWireRequest& r);
std::string to_json(const QuoteWireResponse& r);
std::string to_json(const PayWireRequest& r);
std::string to_json(const PayResponse& r);
Result<QuoteWireRequest, TextError> read_quote_wire_request(std::string_view text);
Result<QuoteWireResponse, TextError> read_quote_wire_response(std::string_view text);
Result<PayWireRequest, TextError> read_pay_wire_request(std::string_view text);
Result<PayResponse, TextError> read_pay_response(std::string_view text);

// Base64 of the wire: always padded; decoding refuses anything but canonical text.
std::string b64_encode(std::string_view bytes);
Result<std::string, PaymentError> b64_decode(std::string_view text);

}  // namespace qel::payments::flow

namespace qel::sdk {
template <>
struct JsonCodec<payments::flow::QuoteWireRequest> {
    template <class W>
    static void write(W& w, const payments::flow::QuoteWireRequest& v) {
        w.begin_object();
        w.key("request_b64");
        w.string(v.request_b64);
        w.key("template_b64");
        w.string(v.template_b64);
        w.end_object();
    }
    static Result<payments::flow::QuoteWireRequest, TextError> read(json_record::TextReader& rd);
};
template <>
struct JsonCodec<payments::flow::QuoteWireResponse> {
    template <class W>
    static void write(W& w, const payments::flow::QuoteWireResponse& v) {
        w.begin_object();
        w.key("quote_b64");
        w.string(v.quote_b64);
        w.end_object();
    }
    static Result<payments::flow::QuoteWireResponse, TextError> read(json_record::TextReader& rd);
};
template <>
struct JsonCodec<payments::flow::PayWireRequest> {
    template <class W>
    static void write(W& w, const payments::flow::PayWireRequest& v) {
        w.begin_object();
        w.key("quote_b64");
        w.string(v.quote_b64);
        w.key("payload_b64");
        w.string(v.payload_b64);
        w.end_object();
    }
    static Result<payments::flow::PayWireRequest, TextError> read(json_record::TextReader& rd);
};
template <>
struct JsonCodec<payments::flow::PayResponse> {
    template <class W>
    static void write(W& w, const payments::flow::PayResponse& v);
    static Result<payments::flow::PayResponse, TextError> read(json_record::TextReader& rd);
};

template <class W>
void JsonCodec<payments::flow::PayResponse>::write(W& w, const payments::flow::PayResponse& v) {
    namespace pay = payments::flow::pay;
    w.begin_object();
    w.key("status");
    w.string(v.status());
    std::visit(
        [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pay::Served>) {
            w.key("billing_event");
            w.string(x.billing_event);
            w.key("transaction");
            if (x.transaction)
                w.string(*x.transaction);
            else
                w.null();
        } else if constexpr (std::is_same_v<T, pay::PendingTier>) {
            w.key("reached");
            w.string(x.reached);
            w.key("required");
            w.string(x.required);
        } else if constexpr (std::is_same_v<T, pay::Rejected> || std::is_same_v<T, pay::Invalidated>) {
            w.key("reason");
            w.string(x.reason);
        } else if constexpr (std::is_same_v<T, pay::Exception>) {
            w.key("kind");
            w.string(x.kind);
        } else if constexpr (std::is_same_v<T, pay::Failure>) {
            w.key("retryable");
            w.boolean(x.retryable);
            w.key("message");
            w.string(x.message);
        }
        },
        v.value);
    w.end_object();
}
}  // namespace qel::sdk
