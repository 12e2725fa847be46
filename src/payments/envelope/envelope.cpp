#include "payments/envelope/envelope.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json_record_text.hpp"

namespace qel::payments::envelope {

namespace envelope_detail {

// Hex of a fixed-size value: an odd digit count is refused first, then the first bad character.
template <std::size_t N>
Result<std::array<uint8_t, N>, TextError> fixed_hex(std::string_view text, std::string_view wrong_length) {
    if (text.size() % 2 != 0) return text_error("Odd number of digits");
    auto bytes = hex_decode(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != N) return text_error(std::string(wrong_length));
    std::array<uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// "+"? digits, value <= u32 max; leading zeros allowed.
std::optional<uint32_t> tag_version(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace envelope_detail

Result<ObjectTag, ObjectTagError> parse_object_tag(std::string_view tag) {
    const std::size_t at = tag.find('@');
    if (at == std::string_view::npos || at == 0) return std::unexpected(ObjectTagError::malformed(std::string(tag)));
    auto version = envelope_detail::tag_version(tag.substr(at + 1));
    if (!version) return std::unexpected(ObjectTagError::malformed(std::string(tag)));
    return ObjectTag{std::string(tag.substr(0, at)), *version};
}

Result<void, ObjectTagError> check_object_tag(std::string_view expected, std::string_view actual) {
    if (expected == actual) return {};
    auto e = parse_object_tag(expected);
    if (!e) return std::unexpected(std::move(e.error()));
    auto a = parse_object_tag(actual);
    if (!a) return std::unexpected(std::move(a.error()));
    if (e->name != a->name)
        return std::unexpected(ObjectTagError::wrong_object(std::string(expected), std::string(actual)));
    if (e->version != a->version)
        return std::unexpected(ObjectTagError::unsupported_version(a->name, a->version, e->version));
    return {};
}

std::string serialize_entity_id_hex(const zere::EntityId& id) { return hex_encode(id); }

Result<zere::EntityId, TextError> deserialize_entity_id_hex(std::string_view text) {
    return envelope_detail::fixed_hex<32>(text, "entity_id must be 32 bytes");
}

std::string serialize_signature_hex(const zere::Signature& sig) { return hex_encode(sig); }

Result<zere::Signature, TextError> deserialize_signature_hex(std::string_view text) {
    return envelope_detail::fixed_hex<64>(text, "signature must be 64 bytes");
}

Result<zere::EntityId, TextError> read_entity_id(json_record::TextReader& rd) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto id = deserialize_entity_id_hex(*s);
    if (!id) return std::unexpected(rd.error_here(id.error().message));
    return *id;
}

Result<std::optional<zere::Signature>, TextError> read_signature(json_record::TextReader& rd) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<zere::Signature>();
    auto s = rd.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto sig = deserialize_signature_hex(*s);
    if (!sig) return std::unexpected(rd.error_here(sig.error().message));
    return std::optional<zere::Signature>(*sig);
}

Result<void, TextError> read_entity_id_to(json_record::TextReader& rd, zere::EntityId& out) {
    auto id = read_entity_id(rd);
    if (!id) return std::unexpected(std::move(id.error()));
    out = *id;
    return {};
}

Result<void, TextError> read_signature_to(json_record::TextReader& rd, std::optional<zere::Signature>& out) {
    auto sig = read_signature(rd);
    if (!sig) return std::unexpected(std::move(sig.error()));
    out = *sig;
    return {};
}

Result<std::string, EnvelopeError> signing_bytes_of(nlohmann::json value) {
    if (!value.is_object())
        return std::unexpected(EnvelopeError::canonicalize("envelope must serialize to a JSON object"));
    value.erase("signature");
    return canonical_json(value);
}

Result<zere::Signature, EnvelopeError> sign_value(const zere::EntityId& signer, const zere::EntityKeypair& keypair,
                                                  nlohmann::json value) {
    if (keypair.entity_id() != signer)
        return std::unexpected(EnvelopeError::signing("keypair does not match the envelope's signer identity"));
    auto bytes = signing_bytes_of(std::move(value));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sig = keypair.try_sign({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!sig) return std::unexpected(EnvelopeError::signing("keypair is public-only; signing is not available"));
    return *sig;
}

Result<void, EnvelopeError> verify_bytes(const zere::EntityId& signer, const zere::Signature& signature,
                                         std::string_view bytes) {
    if (!zere::verify_ed25519(signer, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, signature))
        return std::unexpected(EnvelopeError::bad_signature());
    return {};
}

}  // namespace qel::payments::envelope
