#pragma once
// Billing events: the provider's signed receipt for one paid quote, the record of its billing log and
// of the served answer the payer checks.
//
// Identities: the idempotency key names the charge, BLAKE3("qel.payments.idempotency@1" || (u64 LE
// length || bytes) of payer, payee, capability, quote id) in lower-case hex; the event's id is
// BLAKE3("qel.billing.event@1.id" || the key's text), so one quote can never yield two ids.
//
// JSON: the members object, billing_event_id, idempotency_key, capability, invocation_id?, quote_id,
// transaction?, verification_ref?, payer, payee (hex), network, asset, amount (a decimal string),
// occurred_at_ns, signature? (hex), then any member the record does not name, kept and signed. The
// reader takes members in any order (a named one twice, or a required one missing, is refused), null
// for an optional member as absent, at most 128 levels of nesting, white space only after the object.
// The signature is the payee's Ed25519 over the canonical JSON without "signature".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/envelope/envelope_error.hpp"
#include "payments/x402/amount.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::json_record {
class TextReader;
}

namespace qel::payments::billing {

using envelope::EnvelopeError;

// 64 lower-case hex digits of the charge's key.
std::string derive_idempotency_key(const zere::EntityId& payer, const zere::EntityId& payee,
                                   std::string_view capability, std::string_view quote_id);
// 64 lower-case hex digits of the event id that derives from `idempotency_key`.
std::string billing_event_id_for(std::string_view idempotency_key);

struct BillingEvent {
    std::string object;
    std::string billing_event_id;
    std::string idempotency_key;
    std::string capability;
    std::optional<std::string> invocation_id;
    std::string quote_id;
    std::optional<std::string> transaction;
    std::optional<std::string> verification_ref;
    zere::EntityId payer{};
    zere::EntityId payee{};
    std::string network;
    std::string asset;
    x402::u128 amount = 0;
    uint64_t occurred_at_ns = 0;
    std::optional<zere::Signature> signature;
    nlohmann::json extra = nlohmann::json::object();  // members the record does not name, by name

    // The envelope's JSON value (extra members included) and its signer.
    nlohmann::json to_json_value() const;
    const zere::EntityId& signer_id() const noexcept { return payee; }

    // The billing log's line: canonical JSON, signature included.
    Result<std::string, EnvelopeError> to_canonical_json() const;
    // The members in declaration order, extra members last (what read_billing hands out, and the
    // engine state's form).
    std::string to_declared_json() const;
    void append_declared(std::string& out) const;

    // The reader at `rd`'s position (an object; nothing is checked but the members' forms).
    static Result<BillingEvent, TextError> read(json_record::TextReader& rd);
    // One JSON text holding an event and nothing but white space after it.
    static Result<BillingEvent, TextError> parse(std::string_view text);
    // parse, then the object tag, the id's and the key's derivations, then the payee's signature.
    static Result<BillingEvent, EnvelopeError> parse_verified(std::string_view text);
    Result<void, EnvelopeError> verify_signature() const;

    friend bool operator==(const BillingEvent&, const BillingEvent&) = default;
};

// A string as the JSON writers put it; text of plain printable ASCII (ids, hex, base64) is copied
// whole.
void append_json_string(std::string& out, std::string_view s);
// A JSON value written compactly (object members in their map's order, strings as the writers put them).
void append_json_value(std::string& out, const nlohmann::json& v);

}  // namespace qel::payments::billing
