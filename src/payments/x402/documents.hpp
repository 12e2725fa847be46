#pragma once
// x402 version 2 documents: the payable offer (PaymentRequirements), the demand (PaymentRequired,
// read only) and the payment (PaymentPayload), their readers and checks, the settlement answer check,
// and the base64 carry they travel in.
//
// Reader rules, the same for every document and for PaymentRequirements wherever it is nested: the
// document is the whole input (white space after it only); strings must be UTF-8; arrays and objects
// nest at most 127 levels, the document's own object being the first; members are matched by exact
// name and unknown ones are skipped; a known member twice is "duplicate field `x`", a required one
// missing "missing field `x`"; "maxAmountRequired" is read as "amount"; an optional member that is null
// is absent; integers are JSON integers in the u64 range; each record may also be written as an array
// of its member values in table order. Refusals end with " at line L column C".
//
// Generic values ("extra", "resource", "extensions", "payload") are kept as nlohmann::json: objects
// ordered by member name (the last of a repeated name kept), integers as u64 / i64, other numbers as
// doubles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/error.hpp"
#include "payments/x402/caip.hpp"

namespace qel::json_record {
class TextReader;
}

namespace qel::payments::x402 {

inline constexpr uint64_t kX402Version = 2;
// The deepest nesting an x402 document (and a facilitator answer) may have.
inline constexpr std::size_t kX402MaxDepth = 127;

struct X402DocumentError {
    enum class Kind : uint8_t { Json, Validation, UnsupportedVersion, Base64 };
    Kind kind = Kind::Validation;
    std::string message;  // Json, Validation, Base64
    uint64_t got = 0;     // UnsupportedVersion
    uint64_t speaks = kX402Version;

    static X402DocumentError json(std::string m) { return {Kind::Json, std::move(m), 0, kX402Version}; }
    static X402DocumentError validation(std::string m) { return {Kind::Validation, std::move(m), 0, kX402Version}; }
    static X402DocumentError base64(std::string m) { return {Kind::Base64, std::move(m), 0, kX402Version}; }
    static X402DocumentError unsupported_version(uint64_t got) {
        return {Kind::UnsupportedVersion, {}, got, kX402Version};
    }

    // "x402 document is not UTF-8 JSON: {m}", "x402 document failed validation: {m}",
    // "unsupported x402Version {got} (this build speaks {speaks})", "x402 carry is not valid base64: {m}"
    std::string render() const;
    std::string to_string() const { return render(); }
    friend bool operator==(const X402DocumentError&, const X402DocumentError&) = default;
};

// The document error as a payment error: Json and Base64 are Malformed, Validation is Invalid, an
// unknown version is Unsupported; the message is the rendered text.
PaymentError payment_error_of(const X402DocumentError& e);

struct ValidatedRequirements;
struct DecodedPaymentRequired;
struct DecodedPaymentPayload;

struct PaymentRequirements {
    std::string scheme;
    std::string network;
    std::string amount;  // atomic-unit decimal text, kept as read
    std::string asset;
    std::string pay_to;
    uint64_t max_timeout_seconds = 0;
    std::optional<nlohmann::json> extra;

    // First failure wins: scheme empty, network not CAIP-2, amount not atomic, asset empty, payTo
    // empty, maxTimeoutSeconds 0. Always the Validation kind.
    Result<void, X402DocumentError> validate() const;
    // "PaymentRequirements.network: " + the CAIP error.
    static Result<ChainId, X402DocumentError> parse_chain_id(std::string_view network);
    // Reads the whole text and validates it; the text is kept unchanged in the result.
    static Result<ValidatedRequirements, X402DocumentError> parse_validated(std::string text);

    // Compact JSON, members in the order scheme, network, amount, asset, payTo, maxTimeoutSeconds,
    // extra (left out when absent).
    void write(std::string& out) const;
    std::string to_json() const;
    // The same record as a generic value (objects sorted by name), for canonical forms and for
    // documents built as values.
    nlohmann::json to_value() const;

    friend bool operator==(const PaymentRequirements&, const PaymentRequirements&) = default;
};

struct ValidatedRequirements {
    std::string raw;  // the JSON text exactly as received
    PaymentRequirements requirements;
};

struct PaymentRequired {
    uint64_t x402_version = kX402Version;
    std::optional<std::string> error;
    std::optional<nlohmann::json> resource;
    std::vector<PaymentRequirements> accepts;
    std::optional<nlohmann::json> extensions;

    // Version 2, a non-empty accepts, then every entry in order.
    Result<void, X402DocumentError> validate() const;
    // A demand carried as base64: `carried` is the decoded bytes or the carrying failure as text, which
    // comes back unchanged. Any refusal is the rendered X402DocumentError text.
    static Result<DecodedPaymentRequired, PaymentError> decode(Result<std::string, PaymentError> carried);
};

struct DecodedPaymentRequired {
    std::string raw;
    PaymentRequired document;
};

struct PaymentPayload {
    uint64_t x402_version = kX402Version;
    std::optional<nlohmann::json> resource;
    PaymentRequirements accepted;
    nlohmann::json payload;  // any value when read; the check demands an object
    std::optional<nlohmann::json> extensions;

    // Version 2, accepted validates, payload is an object.
    Result<void, X402DocumentError> validate() const;
    // Reads the whole input ("PaymentPayload: " + the reader's message as the Json kind) and validates it.
    static Result<DecodedPaymentPayload, X402DocumentError> decode(std::string bytes);

    // The three members the program writes: "x402Version" (2), "accepted", "payload" (resource and
    // extensions are never written).
    void write(std::string& out) const;
    std::string to_json() const;
};

struct DecodedPaymentPayload {
    std::string raw;
    PaymentPayload document;
};

// The readers, positioned at a value (for records that nest these documents). Errors are the reader's
// message, without the document's name.
Result<PaymentRequirements, TextError> read_requirements(json_record::TextReader& rd);
Result<PaymentRequired, TextError> read_payment_required(json_record::TextReader& rd);
Result<PaymentPayload, TextError> read_payment_payload(json_record::TextReader& rd);
// The whole text as one document, under the document rules (127 levels, UTF-8, nothing after it).
Result<PaymentRequirements, TextError> read_requirements_text(std::string_view text);
Result<PaymentRequired, TextError> read_payment_required_text(std::string_view text);
Result<PaymentPayload, TextError> read_payment_payload_text(std::string_view text);

// A record member holding a PaymentRequirements as base64 text (quote records): decode_carry (a fault
// is the Base64 kind), then parse_validated; a failure is the reader's error carrying the rendered text.
Result<ValidatedRequirements, TextError> read_requirements_b64(json_record::TextReader& rd);
inline Result<ValidatedRequirements, TextError> deserialize_requirements_b64(json_record::TextReader& rd) {
    return read_requirements_b64(rd);
}

// The payment writer of the payer flows: PaymentPayload::write under the name the flows use.
inline void write_payment_payload(const PaymentPayload& payment, std::string& out) { payment.write(out); }

// `label`: the rendered amount error ("PaymentRequirements.amount: amount `1.5` is not ...").
Result<void, X402DocumentError> check_amount_field(std::string_view amount, std::string_view label);

// The settlement answer check: network CAIP-2 ("SettlementResponse.network: ..."), a successful settle
// names its transaction, an amount given is atomic ("SettlementResponse.amount").
Result<void, X402DocumentError> validate_settlement(std::string_view network, bool success,
                                                    std::string_view transaction,
                                                    const std::optional<std::string>& amount);

// The base64 carry: standard alphabet, "=" padding, only canonical text decodes.
std::string encode_carry(std::string_view bytes);
Result<std::string, TextError> decode_carry(std::string_view text);

}  // namespace qel::payments::x402
