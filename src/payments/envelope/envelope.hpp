#pragma once
// Signed payment envelopes: a record whose members are its fields, which names its kind in an object
// tag ("object"), names its signer by an EntityId member and carries an Ed25519 signature ("signature",
// 128 lower-case hex digits) over its canonical bytes with "signature" removed.
//
// A record type takes part by offering
//   nlohmann::json to_json_value() const;            // its ordinary JSON form, extra members included
//   const zere::EntityId& signer_id() const;          // the member that names its signer
//   std::optional<zere::Signature> signature;         // a public member
// and the templates below do the rest. The explicit-argument forms serve records that are not types.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope_error.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::json_record {
class TextReader;
}

namespace qel::payments::envelope {

// ---- object tags

struct ObjectTag {
    std::string name;
    uint32_t version = 0;
};

// "<name without @>@<u32 decimal, optional '+', leading zeros allowed>"; else MalformedTag of the text.
Result<ObjectTag, ObjectTagError> parse_object_tag(std::string_view tag);
// Byte-identical succeeds; then the expected tag, the actual tag must parse; names must match
// (WrongObject), versions must be equal in value (UnsupportedVersion: got = actual, speaks = expected).
Result<void, ObjectTagError> check_object_tag(std::string_view expected, std::string_view actual);

// ---- hex forms

std::string serialize_entity_id_hex(const zere::EntityId& id);
// Either case; "Odd number of digits", "Invalid character 'c' at position i", "entity_id must be 32 bytes".
Result<zere::EntityId, TextError> deserialize_entity_id_hex(std::string_view text);
std::string serialize_signature_hex(const zere::Signature& sig);
// Either case; the hex decoder's messages, "signature must be 64 bytes".
Result<zere::Signature, TextError> deserialize_signature_hex(std::string_view text);

// Record members in the reader: a JSON string holding an entity id; a signature string or null (absent).
Result<zere::EntityId, TextError> read_entity_id(json_record::TextReader& rd);
Result<std::optional<zere::Signature>, TextError> read_signature(json_record::TextReader& rd);
// The same, read into a record's field.
Result<void, TextError> read_entity_id_to(json_record::TextReader& rd, zere::EntityId& out);
Result<void, TextError> read_signature_to(json_record::TextReader& rd, std::optional<zere::Signature>& out);

// ---- the generic operations on a record's JSON value

// The value must be an object ("envelope must serialize to a JSON object"); its "signature" member is
// removed and the rest written canonically.
Result<std::string, EnvelopeError> signing_bytes_of(nlohmann::json value);
// Signer check ("keypair does not match the envelope's signer identity"), then the signing bytes, then
// the secret ("keypair is public-only; signing is not available"), then Ed25519.
Result<zere::Signature, EnvelopeError> sign_value(const zere::EntityId& signer, const zere::EntityKeypair& keypair,
                                                  nlohmann::json value);
// Strict Ed25519 verification of `signature` over `bytes` under `signer`; BadSignature when it fails.
Result<void, EnvelopeError> verify_bytes(const zere::EntityId& signer, const zere::Signature& signature,
                                         std::string_view bytes);

// ---- the record templates

template <class R>
Result<std::string, EnvelopeError> to_canonical_json(const R& record) {
    return canonical_json(record.to_json_value());
}

template <class R>
Result<std::string, EnvelopeError> signing_bytes(const R& record) {
    return signing_bytes_of(record.to_json_value());
}

// On failure the record's signature stays as it was.
template <class R>
Result<void, EnvelopeError> sign_envelope(R& record, const zere::EntityKeypair& keypair) {
    auto sig = sign_value(record.signer_id(), keypair, record.to_json_value());
    if (!sig) return std::unexpected(std::move(sig.error()));
    record.signature = *sig;
    return {};
}

// No signature is Unsigned before anything is serialised.
template <class R>
Result<void, EnvelopeError> verify_envelope(const R& record) {
    if (!record.signature) return std::unexpected(EnvelopeError::unsigned_envelope());
    auto bytes = signing_bytes(record);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return verify_bytes(record.signer_id(), *record.signature, *bytes);
}

}  // namespace qel::payments::envelope
