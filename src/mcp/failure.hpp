#pragma once
// Structured invocation failures: the FailureSchematic that tells a calling agent what went wrong, who
// must act, whether money moved and what to do next; the failure response that carries it in the
// header "qel-failure-schematic"; the two schematics the invoke handler builds itself; and the
// payment admission interface in front of priced tools.
//
// JSON text (compact): "object", "code", "stage", "reason", "message", "retryable", "recovery" {"class",
// "actor", "safe_to_retry", "safe_to_requote", "next_action" when there is one}, "handler_executed",
// "funds_moved", "prior_payment", "quote_id" and "tool_id" when known, then any further keys in
// ascending byte order. Reading requires every always-present key of both objects, refuses a key twice
// and keeps unknown keys as further keys.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::mcp {

inline constexpr std::string_view kFailureObject = "qel.payment.failure@1";
inline constexpr std::string_view kFailureSchematicHeader = "qel-failure-schematic";
inline constexpr std::size_t kMaxSchematicHeaderBytes = 4096;
inline constexpr uint16_t kStatusPaymentFailure = 0x8006;

struct Recovery {
    std::string class_;  // `class` is a keyword
    std::string actor;
    bool safe_to_retry = false;
    bool safe_to_requote = false;
    std::optional<std::string> next_action;

    friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct FailureSchematic {
    std::string object = std::string(kFailureObject);
    std::string code = "payment";
    std::string stage;
    std::string reason;
    std::string message;
    bool retryable = false;
    Recovery recovery;
    bool handler_executed = false;
    std::string funds_moved;
    std::string prior_payment;
    std::optional<std::string> quote_id;
    std::optional<std::string> tool_id;
    std::map<std::string, nlohmann::json> further;

    std::string to_json() const;
    static Result<FailureSchematic, TextError> from_json(std::string_view text);

    friend bool operator==(const FailureSchematic&, const FailureSchematic&) = default;
};

FailureSchematic gate_missing_failure(std::string_view tool_id);
FailureSchematic missing_quote_failure(std::string_view tool_id);

// Status Application(0x8006), the body unchanged, and the schematic's text in the one header
// "qel-failure-schematic" when it is at most 4096 bytes.
zere::rpc::RpcResponse failure_response(std::vector<uint8_t> body, FailureSchematic schematic);

// The gate in front of priced tools: given the tool id, the quote text and the first quote signature
// header (when there is one), admits the call (the gate redeems the quote) or refuses it with a body
// and a schematic. Every refusal is a value.
struct PaymentRefusal {
    std::vector<uint8_t> body;
    FailureSchematic schematic;
};
// What a served paid call answered: the tool's result text (no code), an application status with its
// body, or the handler's error text. Kept by a gate so that a second presentation of that payment (a
// payer whose answer was lost on the way) is given the same answer, not a second service.
struct PaidAnswer {
    std::optional<uint16_t> application_code;
    std::vector<uint8_t> body;
    std::optional<std::string> handler_error;
};
// monostate: admitted; a PaidAnswer: the payment was served already and this is its answer.
using PaymentAdmissionResult = std::variant<std::monostate, PaymentRefusal, PaidAnswer>;

class PaymentAdmission {
public:
    virtual ~PaymentAdmission() = default;
    virtual rt::Task<PaymentAdmissionResult> admit(std::string tool_id, std::string quote,
                                                   std::optional<std::vector<uint8_t>> signature) = 0;
    // The admitted call's end: with its answer when its tool ran and answered (the payment is spent),
    // without one when the call was refused before the tool ran (the payment stays redeemable). A
    // call that never ends (its process died inside the tool) leaves the payment redeemable once more.
    virtual rt::Task<void> finished(std::string tool_id, std::string quote, std::optional<PaidAnswer> answer) {
        (void)tool_id, (void)quote, (void)answer;
        co_return;
    }
    // An admitted call dropped before it could say `finished` (its handler was cancelled while the tool
    // ran): the same end without an answer, taken up on the admission's own runtime, so that a call
    // presenting the payment again and waiting for this one's end is not left waiting for good.
    virtual void abandoned(std::string tool_id, std::string quote) { (void)tool_id, (void)quote; }
};

}  // namespace qel::mcp
