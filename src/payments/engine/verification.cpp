#include "payments/engine/verification.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "crypto/blake3.hpp"
#include "payments/billing/event.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"

namespace qel::payments::engine {

using json_record::TextReader;
using VStatus = Result<void, TextError>;

std::string_view reason_name(InvalidationReason r) noexcept {
    switch (r) {
        case InvalidationReason::Reorg: return "reorg";
        case InvalidationReason::Expired: return "expired";
        case InvalidationReason::Replay: return "replay";
        case InvalidationReason::AmountMismatch: return "amount_mismatch";
        case InvalidationReason::Rejected: break;
    }
    return "rejected";
}

namespace {

nlohmann::json tier_value(const VerificationTier& t) {
    switch (t.kind) {
        case VerificationTier::Kind::Observed: return "observed";
        case VerificationTier::Kind::Final: return "final";
        case VerificationTier::Kind::Confirmed: break;
    }
    return nlohmann::json{{"confirmed", t.confirmations}};
}

nlohmann::json status_value(const VerificationStatus& s) {
    switch (s.kind) {
        case VerificationStatus::Kind::Verified: return "verified";
        case VerificationStatus::Kind::Invalidated:
            return nlohmann::json{{"invalidated", {{"reason", reason_name(s.reason)}}}};
        case VerificationStatus::Kind::Exception: break;
    }
    return nlohmann::json{{"exception", {{"kind", "overpayment"}}}};
}

std::string one_of(std::initializer_list<std::string_view> names) {
    std::string out = "expected one of ";
    bool first = true;
    for (auto n : names) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("`{}`", n);
    }
    return out;
}

// An enum at the reader: a bare name, or an object of one member named by the variant whose value
// `read_body(name)` reads (unit variants: null).
template <class ReadBody>
VStatus read_variant(TextReader& rd, std::string_view what, ReadBody&& read_body) {
    const auto at = rd.mark();
    auto name = rd.read_string();
    if (name) return read_body(*name, false);
    rd.reset(at);
    auto form = rd.begin_record(what);
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        rd.reset(at);
        return std::unexpected(rd.wrong_type(what));
    }
    auto key = rd.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(rd.error_here(fmt::format("invalid type: map, expected {}", what)));
    if (auto r = read_body(**key, true); !r) return r;
    auto end = rd.next_key();
    if (!end) return std::unexpected(end.error());
    if (*end) return std::unexpected(rd.error_here("expected value"));
    return {};
}

VStatus unit_body(TextReader& rd, bool has_body) {
    if (!has_body) return {};
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(rd.wrong_type("unit variant"));
    return {};
}

VStatus read_tier(TextReader& rd, VerificationTier& out) {
    return read_variant(rd, "enum VerificationTier", [&](const std::string& name, bool body) -> VStatus {
        if (name == "observed") {
            out = VerificationTier::observed();
            return unit_body(rd, body);
        }
        if (name == "final") {
            out = VerificationTier::final_tier();
            return unit_body(rd, body);
        }
        if (name == "confirmed") {
            if (!body) return std::unexpected(rd.error_here("invalid type: unit variant, expected newtype variant"));
            auto n = rd.read_unsigned("u32", UINT32_MAX);
            if (!n) return std::unexpected(n.error());
            out = VerificationTier::confirmed(static_cast<uint32_t>(*n));
            return {};
        }
        return std::unexpected(
            rd.error_here(fmt::format("unknown variant `{}`, {}", name, one_of({"observed", "confirmed", "final"}))));
    });
}

VStatus read_reason(TextReader& rd, InvalidationReason& out) {
    return read_variant(rd, "enum InvalidationReason", [&](const std::string& name, bool body) -> VStatus {
        static constexpr std::pair<std::string_view, InvalidationReason> kNames[] = {
            {"reorg", InvalidationReason::Reorg},
            {"expired", InvalidationReason::Expired},
            {"replay", InvalidationReason::Replay},
            {"amount_mismatch", InvalidationReason::AmountMismatch},
            {"rejected", InvalidationReason::Rejected}};
        for (const auto& [n, r] : kNames) {
            if (n == name) {
                out = r;
                return unit_body(rd, body);
            }
        }
        return std::unexpected(rd.error_here(fmt::format(
            "unknown variant `{}`, {}", name, one_of({"reorg", "expired", "replay", "amount_mismatch", "rejected"}))));
    });
}

VStatus read_exception_kind(TextReader& rd, ExceptionKind& out) {
    return read_variant(rd, "enum ExceptionKind", [&](const std::string& name, bool body) -> VStatus {
        if (name != "overpayment")
            return std::unexpected(
                rd.error_here(fmt::format("unknown variant `{}`, {}", name, one_of({"overpayment"}))));
        out = ExceptionKind::Overpayment;
        return unit_body(rd, body);
    });
}

constexpr json_record::TextField kReasonFields[] = {{"reason"}};
constexpr json_record::TextRecord kReasonBody{"struct variant Invalidated", "struct variant Invalidated with 1 element",
                                              kReasonFields};
constexpr json_record::TextField kKindFields[] = {{"kind"}};
constexpr json_record::TextRecord kKindBody{"struct variant Exception", "struct variant Exception with 1 element",
                                            kKindFields};

VStatus read_status(TextReader& rd, VerificationStatus& out) {
    return read_variant(rd, "enum VerificationStatus", [&](const std::string& name, bool body) -> VStatus {
        if (name == "verified") {
            out = VerificationStatus::verified();
            return unit_body(rd, body);
        }
        if (name == "invalidated" || name == "exception") {
            if (!body) return std::unexpected(rd.error_here("invalid type: unit variant, expected struct variant"));
            if (name == "invalidated") {
                out.kind = VerificationStatus::Kind::Invalidated;
                return json_record::read_record(rd, kReasonBody,
                                                [&](std::size_t) { return read_reason(rd, out.reason); });
            }
            out.kind = VerificationStatus::Kind::Exception;
            return json_record::read_record(rd, kKindBody,
                                            [&](std::size_t) { return read_exception_kind(rd, out.exception); });
        }
        return std::unexpected(rd.error_here(
            fmt::format("unknown variant `{}`, {}", name, one_of({"verified", "invalidated", "exception"}))));
    });
}

constexpr json_record::TextField kVerifierFields[] = {{"identity", false}, {"endpoint"}};
constexpr json_record::TextRecord kVerifierRecord{"struct VerifierRef", "struct VerifierRef with 2 elements",
                                                  kVerifierFields};

VStatus read_verifier(TextReader& rd, VerifierRef& out) {
    return json_record::read_record(rd, kVerifierRecord, [&](std::size_t i) -> VStatus {
        if (i == 0) {
            auto null = rd.take_null();
            if (!null) return std::unexpected(null.error());
            if (*null) {
                out.identity.reset();
                return {};
            }
            auto id = envelope::read_entity_id(rd);
            if (!id) return std::unexpected(id.error());
            out.identity = *id;
            return {};
        }
        auto s = rd.read_string();
        if (!s) return std::unexpected(s.error());
        out.endpoint = std::move(*s);
        return {};
    });
}

enum VerificationField : uint8_t {
    kVObject,
    kVQuote,
    kVTransaction,
    kVTier,
    kVStatus,
    kVVerifier,
    kVPrev,
    kVChecked,
    kVSigner,
    kVSignature,
    kVFieldCount
};
constexpr json_record::TextField kVerificationFields[kVFieldCount] = {
    {"object"},   {"quote_id"},    {"transaction", false}, {"tier"},   {"status"},
    {"verifier"}, {"prev", false}, {"checked_at_ns"},      {"signer"}, {"signature", false}};

}  // namespace

nlohmann::json VerificationEvent::to_json_value() const {
    nlohmann::json v = extensions.is_object() ? extensions : nlohmann::json::object();
    v["object"] = object;
    v["quote_id"] = quote_id;
    if (transaction) v["transaction"] = *transaction;
    v["tier"] = tier_value(tier);
    v["status"] = status_value(status);
    nlohmann::json ver = nlohmann::json::object();
    if (verifier.identity) ver["identity"] = hex_encode(*verifier.identity);
    ver["endpoint"] = verifier.endpoint;
    v["verifier"] = std::move(ver);
    if (prev) v["prev"] = *prev;
    v["checked_at_ns"] = checked_at_ns;
    v["signer"] = hex_encode(signer);
    if (signature) v["signature"] = hex_encode(*signature);
    return v;
}

void VerificationEvent::append_declared(std::string& out) const {
    auto member = [&out](std::string_view k) {
        out.push_back(',');
        billing::append_json_string(out, k);
        out.push_back(':');
    };
    out += "{\"object\":";
    billing::append_json_string(out, object);
    member("quote_id");
    billing::append_json_string(out, quote_id);
    if (transaction) {
        member("transaction");
        billing::append_json_string(out, *transaction);
    }
    member("tier");
    billing::append_json_value(out, tier_value(tier));
    member("status");
    billing::append_json_value(out, status_value(status));
    member("verifier");
    out.push_back('{');
    if (verifier.identity) {
        out += "\"identity\":";
        billing::append_json_string(out, hex_encode(*verifier.identity));
        out.push_back(',');
    }
    out += "\"endpoint\":";
    billing::append_json_string(out, verifier.endpoint);
    out.push_back('}');
    if (prev) {
        member("prev");
        billing::append_json_string(out, *prev);
    }
    member("checked_at_ns");
    out += std::to_string(checked_at_ns);
    member("signer");
    billing::append_json_string(out, hex_encode(signer));
    if (signature) {
        member("signature");
        billing::append_json_string(out, hex_encode(*signature));
    }
    if (extensions.is_object()) {
        for (auto it = extensions.begin(); it != extensions.end(); ++it) {
            member(it.key());
            billing::append_json_value(out, *it);
        }
    }
    out.push_back('}');
}

Result<VerificationEvent, TextError> VerificationEvent::read(TextReader& rd) {
    VerificationEvent e;
    auto read = json_record::read_object_fields(
        rd, "struct VerificationEvent", kVerificationFields,
        [&](std::size_t i) -> VStatus {
            switch (i) {
                case kVObject: return json_record::read_string_to(rd, e.object);
                case kVQuote: return json_record::read_string_to(rd, e.quote_id);
                case kVTransaction: return json_record::read_optional_string_to(rd, e.transaction);
                case kVTier: return read_tier(rd, e.tier);
                case kVStatus: return read_status(rd, e.status);
                case kVVerifier: return read_verifier(rd, e.verifier);
                case kVPrev: return json_record::read_optional_string_to(rd, e.prev);
                case kVChecked: return json_record::read_u64_to(rd, e.checked_at_ns);
                case kVSigner: return envelope::read_entity_id_to(rd, e.signer);
                default: return envelope::read_signature_to(rd, e.signature);
            }
        },
        [&](std::string key) { return envelope::keep_member(rd, e.extensions, std::move(key)); });
    if (!read) return std::unexpected(read.error());
    return e;
}

Result<std::string, EnvelopeError> verification_digest(const VerificationEvent& e) {
    auto text = envelope::canonical_json(e.to_json_value());
    if (!text) return std::unexpected(std::move(text.error()));
    return hex_encode(crypto::blake3_hash({reinterpret_cast<const uint8_t*>(text->data()), text->size()}));
}

Result<VerificationEvent, EnvelopeError> build_verification(
    const zere::EntityKeypair& keypair, const std::vector<VerificationEvent>& chain, std::string quote_id,
    std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status, VerifierRef verifier,
    uint64_t checked_at_ns, const std::vector<std::pair<std::string, std::string>>& extensions) {
    VerificationEvent e;
    if (!chain.empty()) {
        auto prev = verification_digest(chain.back());
        if (!prev) return std::unexpected(std::move(prev.error()));
        e.prev = std::move(*prev);
    }
    e.object = std::string(tags::kVerification);
    e.quote_id = std::move(quote_id);
    e.transaction = std::move(transaction);
    e.tier = tier;
    e.status = status;
    e.verifier = std::move(verifier);
    e.checked_at_ns = checked_at_ns;
    e.signer = keypair.entity_id();
    for (const auto& [k, v] : extensions) e.extensions[k] = v;  // the last of a repeated key wins
    if (auto s = envelope::sign_envelope(e, keypair); !s) return std::unexpected(std::move(s.error()));
    return e;
}

InvalidationReason classify_invalid_reason(std::string_view reason) noexcept {
    if (reason.find("reorg") != std::string_view::npos) return InvalidationReason::Reorg;
    if (reason == "expired_requirements") return InvalidationReason::Expired;
    if (reason == "payload_replayed") return InvalidationReason::Replay;
    if (reason == "wrong_amount") return InvalidationReason::AmountMismatch;
    return InvalidationReason::Rejected;
}

VerificationTier best_tier(const std::vector<VerificationEvent>& chain) {
    std::optional<VerificationTier> best;
    for (const auto& e : chain) {
        if (e.status.kind == VerificationStatus::Kind::Verified) {
            if (!best || *best < e.tier) best = e.tier;
        } else if (e.status.kind == VerificationStatus::Kind::Invalidated) {
            best.reset();
        }
    }
    return best.value_or(VerificationTier::observed());
}

}  // namespace qel::payments::engine
