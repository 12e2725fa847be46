#include "payments/billing/event.hpp"

#include <cstring>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "base/json_writer.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/envelope/tagged_hash.hpp"

namespace qel::payments::billing {

using json_record::TextReader;

std::string derive_idempotency_key(const zere::EntityId& payer, const zere::EntityId& payee,
                                   std::string_view capability, std::string_view quote_id) {
    return envelope::hash_fields_hex(tags::kIdempotency,
                                     {envelope::id_bytes(payer), envelope::id_bytes(payee), capability, quote_id});
}

std::string billing_event_id_for(std::string_view idempotency_key) {
    return envelope::hash_concat_hex(tags::kBillingEventId, {idempotency_key});
}

nlohmann::json BillingEvent::to_json_value() const {
    nlohmann::json v = extra.is_object() ? extra : nlohmann::json::object();
    v["object"] = object;
    v["billing_event_id"] = billing_event_id;
    v["idempotency_key"] = idempotency_key;
    v["capability"] = capability;
    if (invocation_id) v["invocation_id"] = *invocation_id;
    v["quote_id"] = quote_id;
    if (transaction) v["transaction"] = *transaction;
    if (verification_ref) v["verification_ref"] = *verification_ref;
    v["payer"] = hex_encode(payer);
    v["payee"] = hex_encode(payee);
    v["network"] = network;
    v["asset"] = asset;
    v["amount"] = x402::format_atomic_amount(amount);
    v["occurred_at_ns"] = occurred_at_ns;
    if (signature) v["signature"] = hex_encode(*signature);
    return v;
}

Result<std::string, EnvelopeError> BillingEvent::to_canonical_json() const {
    return envelope::canonical_json(to_json_value());
}

void append_json_string(std::string& out, std::string_view s) {
    // Eight bytes at a time: any control byte, quote, backslash, DEL or non-ASCII byte sends the text
    // to the full writer (the tests below are exact as yes/no answers).
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        bad |= ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh) | zero_byte(x ^ (kOnes * 0x22)) |
               zero_byte(x ^ (kOnes * 0x5c)) | zero_byte(x ^ (kOnes * 0x7f));
    }
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        bad |= static_cast<uint64_t>(c < 0x20 || c >= 0x7f || c == '"' || c == '\\');
    }
    if (bad) {
        json_append_string(out, s);
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
}

void append_json_value(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, it.key());
                out.push_back(':');
                append_json_value(out, *it);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                append_json_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        default: out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
    }
}

namespace {
void put_member(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
}
}  // namespace

void BillingEvent::append_declared(std::string& out) const {
    out += "{\"object\":";
    append_json_string(out, object);
    put_member(out, "billing_event_id", billing_event_id);
    put_member(out, "idempotency_key", idempotency_key);
    put_member(out, "capability", capability);
    if (invocation_id) put_member(out, "invocation_id", *invocation_id);
    put_member(out, "quote_id", quote_id);
    if (transaction) put_member(out, "transaction", *transaction);
    if (verification_ref) put_member(out, "verification_ref", *verification_ref);
    put_member(out, "payer", hex_encode(payer));
    put_member(out, "payee", hex_encode(payee));
    put_member(out, "network", network);
    put_member(out, "asset", asset);
    put_member(out, "amount", x402::format_atomic_amount(amount));
    out += ",\"occurred_at_ns\":";
    out += std::to_string(occurred_at_ns);
    if (signature) put_member(out, "signature", hex_encode(*signature));
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            out.push_back(',');
            append_json_string(out, it.key());
            out.push_back(':');
            append_json_value(out, *it);
        }
    }
    out.push_back('}');
}

std::string BillingEvent::to_declared_json() const {
    std::string out;
    out.reserve(768);
    append_declared(out);
    return out;
}

namespace {

enum BillingField : uint8_t {
    kObject,
    kEventId,
    kKey,
    kCapability,
    kInvocation,
    kQuote,
    kTransaction,
    kVerificationRef,
    kPayer,
    kPayee,
    kNetwork,
    kAsset,
    kAmount,
    kOccurred,
    kSignature,
    kBillingFieldCount
};

constexpr json_record::TextField kBillingFields[kBillingFieldCount] = {{"object"},
                                                                       {"billing_event_id"},
                                                                       {"idempotency_key"},
                                                                       {"capability"},
                                                                       {"invocation_id", false},
                                                                       {"quote_id"},
                                                                       {"transaction", false},
                                                                       {"verification_ref", false},
                                                                       {"payer"},
                                                                       {"payee"},
                                                                       {"network"},
                                                                       {"asset"},
                                                                       {"amount"},
                                                                       {"occurred_at_ns"},
                                                                       {"signature", false}};

}  // namespace

Result<BillingEvent, TextError> BillingEvent::read(TextReader& rd) {
    BillingEvent e;
    auto read = json_record::read_object_fields(
        rd, "struct BillingEvent", kBillingFields,
        [&](std::size_t i) -> Result<void, TextError> {
            switch (i) {
                case kObject: return json_record::read_string_to(rd, e.object);
                case kEventId: return json_record::read_string_to(rd, e.billing_event_id);
                case kKey: return json_record::read_string_to(rd, e.idempotency_key);
                case kCapability: return json_record::read_string_to(rd, e.capability);
                case kInvocation: return json_record::read_optional_string_to(rd, e.invocation_id);
                case kQuote: return json_record::read_string_to(rd, e.quote_id);
                case kTransaction: return json_record::read_optional_string_to(rd, e.transaction);
                case kVerificationRef: return json_record::read_optional_string_to(rd, e.verification_ref);
                case kPayer: return envelope::read_entity_id_to(rd, e.payer);
                case kPayee: return envelope::read_entity_id_to(rd, e.payee);
                case kNetwork: return json_record::read_string_to(rd, e.network);
                case kAsset: return json_record::read_string_to(rd, e.asset);
                case kAmount: {
                    auto a = x402::read_amount(rd);
                    if (!a) return std::unexpected(a.error());
                    e.amount = a->value;
                    return {};
                }
                case kOccurred: return json_record::read_u64_to(rd, e.occurred_at_ns);
                default: return envelope::read_signature_to(rd, e.signature);
            }
        },
        [&](std::string key) { return envelope::keep_member(rd, e.extra, std::move(key)); });
    if (!read) return std::unexpected(read.error());
    return e;
}

Result<BillingEvent, TextError> BillingEvent::parse(std::string_view text) {
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    auto e = read(rd);
    if (!e) return e;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return e;
}

Result<void, EnvelopeError> BillingEvent::verify_signature() const { return envelope::verify_envelope(*this); }

Result<BillingEvent, EnvelopeError> BillingEvent::parse_verified(std::string_view text) {
    auto e = parse(text);
    if (!e) return std::unexpected(EnvelopeError::canonicalize(e.error().message));
    if (auto t = envelope::check_object_tag(tags::kBillingEvent, e->object); !t)
        return std::unexpected(EnvelopeError::object_tag(std::move(t.error())));
    if (billing_event_id_for(e->idempotency_key) != e->billing_event_id)
        return std::unexpected(
            EnvelopeError::field_invalid("billing_event_id does not derive from the idempotency key"));
    if (derive_idempotency_key(e->payer, e->payee, e->capability, e->quote_id) != e->idempotency_key)
        return std::unexpected(EnvelopeError::field_invalid(
            "idempotency_key does not derive from the event's own {payer, payee, capability, quote} scope"));
    if (auto v = e->verify_signature(); !v) return std::unexpected(std::move(v.error()));
    return std::move(*e);
}

}  // namespace qel::payments::billing
