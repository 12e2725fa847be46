#pragma once
// The facilitator's answer documents: VerifyResponse (POST /verify), SettlementResponse (POST /settle)
// and SupportedResponse with its SupportedKind entries (GET /supported).
//
// They are read, never written from a record: from facilitator answers, from the mock facilitator
// (which writes its answers as JSON text and reads them back through the same decoders), and from the
// "payment-response" header of a paid HTTP answer.
//
// Reader rules, the same for the four records: the input is one JSON value with only white space
// around it; a record is an object (members in any order, unknown names skipped whatever their value,
// a known one twice "duplicate field `x`", a required one missing "missing field `x`", the first in
// table order) or an array of the member values in table order that may stop after the last required
// one; wrong JSON types are refused; nesting is limited to 127 levels; reading failures end with the
// line and column of the fault. In VerifyResponse and SettlementResponse a null optional member counts
// as absent; SupportedResponse's "extensions" and "signers" default to empty but refuse null.
// "extra" and "extensions" values are kept as parsed JSON (objects ordered by member name, the last of
// repeated names kept, integers that fit kept as integers).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace qel::payments::x402 {
struct X402DocumentError;
}  // namespace qel::payments::x402

namespace qel::payments::facilitator {

// The verdict on a payment. Members in table order: "isValid", "invalidReason", "payer", "extra".
struct VerifyResponse {
    bool is_valid = false;
    std::optional<std::string> invalid_reason;
    std::optional<std::string> payer;
    std::optional<nlohmann::json> extra;
    // The answer bytes exactly as received.
    std::string raw;

    // Reads the whole input; a reading failure is the Json kind with "VerifyResponse: " before the
    // reader's message. An invalid verdict must give a reason (the empty text counts):
    // Validation "VerifyResponse invalid without an invalidReason".
    static Result<VerifyResponse, x402::X402DocumentError> decode(std::string bytes);
};

// The outcome of a settlement. Members in table order: "success", "errorReason", "payer",
// "transaction", "network", "amount", "extensions".
struct SettlementResponse {
    bool success = false;
    std::optional<std::string> error_reason;
    std::optional<std::string> payer;
    std::string transaction;            // may be empty when success is false
    std::string network;                // CAIP-2 chain id
    std::optional<std::string> amount;  // atomic units delivered; absent: the quoted amount
    std::optional<nlohmann::json> extensions;
    std::string raw;

    // Reads the whole input ("SettlementResponse: " before a reading failure), then validate().
    static Result<SettlementResponse, x402::X402DocumentError> decode(std::string bytes);

    // The settlement answer check, in order: "network" is a CAIP-2 chain id ("SettlementResponse.network:
    // " + the CAIP error); a successful settlement names a transaction ("SettlementResponse.transaction
    // is empty on a successful settle"); a present "amount" is an atomic-unit text (the amount check with
    // the label "SettlementResponse.amount"). Failures are of the Validation kind.
    Result<void, x402::X402DocumentError> validate() const;

    // Whether this answer says for certain that no money moved: a refusal with a definite reason
    // (settle_refusal_is_definite) that names no transaction. Any other failed answer may hide a
    // transfer and is resolved as a settle whose answer was lost.
    bool definite_refusal() const noexcept;
};

// Whether a settle refusal's reason says for certain that nothing moved. Not so: no reason, a
// settlement still pending ("settlement_pending": the transfer was sent and its receipt not seen),
// the authorization's nonce already used (an earlier settle of it went through), an unexpected error
// or a timeout at the facilitator.
bool settle_refusal_is_definite(std::string_view reason) noexcept;

// One (version, scheme, network) combination a facilitator verifies and settles.
struct SupportedKind {
    uint64_t x402_version = 0;  // read, not checked
    std::string scheme;
    std::string network;  // not checked when read
    friend bool operator==(const SupportedKind&, const SupportedKind&) = default;
};

struct SupportedResponse {
    std::vector<SupportedKind> kinds;
    std::vector<std::string> extensions;                      // read, not interpreted
    std::map<std::string, std::vector<std::string>> signers;  // a repeated key keeps its last value

    // Reads one SupportedResponse from the whole text; the failure is the reader's message.
    static Result<SupportedResponse, TextError> read(std::string_view text);
};

}  // namespace qel::payments::facilitator
