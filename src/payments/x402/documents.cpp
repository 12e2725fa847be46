#include "payments/x402/documents.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/x402/amount.hpp"

namespace qel::payments::x402 {

using json_record::TextReader;

namespace documents_detail {

TextReader document_reader(std::string_view text) { return TextReader(text, kX402MaxDepth, json::Utf8Check::AtByte); }

// An optional generic member: null is absent.
Result<std::optional<nlohmann::json>, TextError> optional_value(TextReader& rd) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<nlohmann::json>();
    auto v = envelope::read_json_value(rd);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<nlohmann::json>(std::move(*v));
}

Result<std::optional<std::string>, TextError> optional_string(TextReader& rd) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<std::string>();
    auto v = rd.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
}

// Reads a record by its field table, in object or array form. `alias` maps a second member name onto
// a field (both count as that field: either twice, or both, is a duplicate). `read(i)` reads field i.
template <class ReadField>
Result<void, TextError> read_fields(TextReader& rd, const json_record::TextRecord& shape, std::size_t min_array,
                                    std::string_view alias, std::size_t alias_field, ReadField&& read) {
    auto form = rd.begin_record(shape.expecting);
    if (!form) return std::unexpected(form.error());
    const std::size_t n = shape.fields.size();
    if (*form == TextReader::Form::Array) {
        for (std::size_t i = 0; i < n; ++i) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (i < min_array) return std::unexpected(rd.invalid_length_error(i, shape));
                return {};
            }
            if (auto r = read(i); !r) return r;
        }
        return rd.end_array();
    }
    bool seen[8] = {};
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t i = 0;
        while (i < n && shape.fields[i].name != **key) ++i;
        if (i == n && !alias.empty() && **key == alias) i = alias_field;
        if (i == n) {
            if (auto r = rd.skip(); !r) return r;
            continue;
        }
        if (seen[i]) return std::unexpected(rd.duplicate_error(shape.fields[i].name));
        seen[i] = true;
        if (auto r = read(i); !r) return r;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (shape.fields[i].required && !seen[i]) return std::unexpected(rd.missing_error(shape.fields[i].name));
    }
    return {};
}

constexpr json_record::TextField kRequirementsFields[] = {
    {"scheme", true}, {"network", true},           {"amount", true}, {"asset", true},
    {"payTo", true},  {"maxTimeoutSeconds", true}, {"extra", false},
};
constexpr json_record::TextRecord kRequirementsShape{"struct PaymentRequirements",
                                                     "struct PaymentRequirements with 7 elements", kRequirementsFields};

constexpr json_record::TextField kRequiredFields[] = {
    {"x402Version", true}, {"error", false}, {"resource", false}, {"accepts", true}, {"extensions", false},
};
constexpr json_record::TextRecord kRequiredShape{"struct PaymentRequired", "struct PaymentRequired with 5 elements",
                                                 kRequiredFields};

constexpr json_record::TextField kPayloadFields[] = {
    {"x402Version", true}, {"resource", false}, {"accepted", true}, {"payload", true}, {"extensions", false},
};
constexpr json_record::TextRecord kPayloadShape{"struct PaymentPayload", "struct PaymentPayload with 5 elements",
                                                kPayloadFields};

template <class T>
Result<void, TextError> assign(Result<T, TextError> r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

template <class T, class ReadDoc>
Result<T, TextError> whole_text(std::string_view text, ReadDoc&& read_doc) {
    TextReader rd = document_reader(text);
    auto doc = read_doc(rd);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto f = rd.finish(); !f) return std::unexpected(std::move(f.error()));
    return doc;
}

Result<void, TextError> read_version(TextReader& rd, uint64_t& out) {
    return assign(rd.read_unsigned("u64", UINT64_MAX), out);
}

}  // namespace documents_detail

using namespace documents_detail;

std::string X402DocumentError::render() const {
    switch (kind) {
        case Kind::Json: return "x402 document is not UTF-8 JSON: " + message;
        case Kind::Validation: return "x402 document failed validation: " + message;
        case Kind::UnsupportedVersion:
            return fmt::format("unsupported x402Version {} (this build speaks {})", got, speaks);
        case Kind::Base64: break;
    }
    return "x402 carry is not valid base64: " + message;
}

// ---- readers

Result<PaymentRequirements, TextError> read_requirements(TextReader& rd) {
    PaymentRequirements r;
    auto ok =
        read_fields(rd, kRequirementsShape, 6, "maxAmountRequired", 2, [&](std::size_t i) -> Result<void, TextError> {
            switch (i) {
                case 0: return assign(rd.read_string(), r.scheme);
                case 1: return assign(rd.read_string(), r.network);
                case 2: return assign(rd.read_string(), r.amount);
                case 3: return assign(rd.read_string(), r.asset);
                case 4: return assign(rd.read_string(), r.pay_to);
                case 5: return assign(rd.read_unsigned("u64", UINT64_MAX), r.max_timeout_seconds);
                default: return assign(optional_value(rd), r.extra);
            }
        });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

Result<PaymentRequired, TextError> read_payment_required(TextReader& rd) {
    PaymentRequired d;
    auto ok = read_fields(rd, kRequiredShape, 4, {}, 0, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return read_version(rd, d.x402_version);
            case 1: return assign(optional_string(rd), d.error);
            case 2: return assign(optional_value(rd), d.resource);
            case 3: {
                d.accepts.clear();
                if (auto l = rd.begin_list(); !l) return l;
                for (;;) {
                    auto more = rd.next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    auto e = read_requirements(rd);
                    if (!e) return std::unexpected(std::move(e.error()));
                    d.accepts.push_back(std::move(*e));
                }
            }
            default: return assign(optional_value(rd), d.extensions);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return d;
}

Result<PaymentPayload, TextError> read_payment_payload(TextReader& rd) {
    PaymentPayload p;
    auto ok = read_fields(rd, kPayloadShape, 4, {}, 0, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return read_version(rd, p.x402_version);
            case 1: return assign(optional_value(rd), p.resource);
            case 2: return assign(read_requirements(rd), p.accepted);
            case 3: return assign(envelope::read_json_value(rd), p.payload);
            default: return assign(optional_value(rd), p.extensions);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return p;
}

Result<PaymentRequirements, TextError> read_requirements_text(std::string_view text) {
    return whole_text<PaymentRequirements>(text, [](TextReader& rd) { return read_requirements(rd); });
}

Result<PaymentRequired, TextError> read_payment_required_text(std::string_view text) {
    return whole_text<PaymentRequired>(text, [](TextReader& rd) { return read_payment_required(rd); });
}

Result<PaymentPayload, TextError> read_payment_payload_text(std::string_view text) {
    return whole_text<PaymentPayload>(text, [](TextReader& rd) { return read_payment_payload(rd); });
}

// ---- checks

Result<ChainId, X402DocumentError> PaymentRequirements::parse_chain_id(std::string_view network) {
    auto c = ChainId::parse(network);
    if (!c)
        return std::unexpected(X402DocumentError::validation("PaymentRequirements.network: " + c.error().to_string()));
    return std::move(*c);
}

Result<void, X402DocumentError> check_amount_field(std::string_view amount, std::string_view label) {
    auto a = AtomicAmount::parse(amount);
    if (!a) return std::unexpected(X402DocumentError::validation(fmt::format("{}: {}", label, a.error().to_string())));
    return {};
}

Result<void, X402DocumentError> PaymentRequirements::validate() const {
    if (scheme.empty()) return std::unexpected(X402DocumentError::validation("PaymentRequirements.scheme is empty"));
    if (auto c = parse_chain_id(network); !c) return std::unexpected(std::move(c.error()));
    if (auto a = check_amount_field(amount, "PaymentRequirements.amount"); !a) return a;
    if (asset.empty()) return std::unexpected(X402DocumentError::validation("PaymentRequirements.asset is empty"));
    if (pay_to.empty()) return std::unexpected(X402DocumentError::validation("PaymentRequirements.payTo is empty"));
    if (max_timeout_seconds == 0)
        return std::unexpected(X402DocumentError::validation("PaymentRequirements.maxTimeoutSeconds must be positive"));
    return {};
}

Result<ValidatedRequirements, X402DocumentError> PaymentRequirements::parse_validated(std::string text) {
    auto r = read_requirements_text(text);
    if (!r) return std::unexpected(X402DocumentError::json("PaymentRequirements: " + r.error().message));
    if (auto v = r->validate(); !v) return std::unexpected(std::move(v.error()));
    return ValidatedRequirements{std::move(text), std::move(*r)};
}

Result<void, X402DocumentError> PaymentRequired::validate() const {
    if (x402_version != kX402Version) return std::unexpected(X402DocumentError::unsupported_version(x402_version));
    if (accepts.empty())
        return std::unexpected(
            X402DocumentError::validation("PaymentRequired with an empty accepts[] demands nothing payable"));
    for (const auto& e : accepts) {
        if (auto v = e.validate(); !v) return v;
    }
    return {};
}

PaymentError payment_error_of(const X402DocumentError& e) {
    switch (e.kind) {
        case X402DocumentError::Kind::Validation: return PaymentError::invalid(e.render());
        case X402DocumentError::Kind::UnsupportedVersion: return PaymentError::unsupported(e.render());
        case X402DocumentError::Kind::Json:
        case X402DocumentError::Kind::Base64: break;
    }
    return PaymentError::malformed(e.render());
}

Result<DecodedPaymentRequired, PaymentError> PaymentRequired::decode(Result<std::string, PaymentError> carried) {
    if (!carried) return std::unexpected(std::move(carried.error()));
    auto d = read_payment_required_text(*carried);
    if (!d) return std::unexpected(payment_error_of(X402DocumentError::json("PaymentRequired: " + d.error().message)));
    if (auto v = d->validate(); !v) return std::unexpected(payment_error_of(v.error()));
    return DecodedPaymentRequired{std::move(*carried), std::move(*d)};
}

Result<void, X402DocumentError> PaymentPayload::validate() const {
    if (x402_version != kX402Version) return std::unexpected(X402DocumentError::unsupported_version(x402_version));
    if (auto v = accepted.validate(); !v) return v;
    if (!payload.is_object())
        return std::unexpected(
            X402DocumentError::validation("PaymentPayload.payload must be a scheme-specific object"));
    return {};
}

Result<DecodedPaymentPayload, X402DocumentError> PaymentPayload::decode(std::string bytes) {
    auto p = read_payment_payload_text(bytes);
    if (!p) return std::unexpected(X402DocumentError::json("PaymentPayload: " + p.error().message));
    if (auto v = p->validate(); !v) return std::unexpected(std::move(v.error()));
    return DecodedPaymentPayload{std::move(bytes), std::move(*p)};
}

Result<ValidatedRequirements, TextError> read_requirements_b64(TextReader& rd) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto bytes = decode_carry(*s);
    if (!bytes) return std::unexpected(rd.error_here(X402DocumentError::base64(bytes.error().message).render()));
    auto v = PaymentRequirements::parse_validated(std::move(*bytes));
    if (!v) return std::unexpected(rd.error_here(v.error().render()));
    return std::move(*v);
}

Result<void, X402DocumentError> validate_settlement(std::string_view network, bool success,
                                                    std::string_view transaction,
                                                    const std::optional<std::string>& amount) {
    if (auto c = ChainId::parse(network); !c)
        return std::unexpected(X402DocumentError::validation("SettlementResponse.network: " + c.error().to_string()));
    if (success && transaction.empty())
        return std::unexpected(
            X402DocumentError::validation("SettlementResponse.transaction is empty on a successful settle"));
    if (amount) return check_amount_field(*amount, "SettlementResponse.amount");
    return {};
}

// ---- writers

void PaymentRequirements::write(std::string& out) const {
    out += "{\"scheme\":";
    json_append_string(out, scheme);
    out += ",\"network\":";
    json_append_string(out, network);
    out += ",\"amount\":";
    json_append_string(out, amount);
    out += ",\"asset\":";
    json_append_string(out, asset);
    out += ",\"payTo\":";
    json_append_string(out, pay_to);
    out += ",\"maxTimeoutSeconds\":";
    out += std::to_string(max_timeout_seconds);
    if (extra) {
        out += ",\"extra\":";
        out += json_write_compact(*extra);
    }
    out.push_back('}');
}

std::string PaymentRequirements::to_json() const {
    std::string out;
    write(out);
    return out;
}

nlohmann::json PaymentRequirements::to_value() const {
    nlohmann::json v = nlohmann::json::object();
    v["scheme"] = scheme;
    v["network"] = network;
    v["amount"] = amount;
    v["asset"] = asset;
    v["payTo"] = pay_to;
    v["maxTimeoutSeconds"] = max_timeout_seconds;
    if (extra) v["extra"] = *extra;
    return v;
}

void PaymentPayload::write(std::string& out) const {
    out += "{\"x402Version\":";
    out += std::to_string(x402_version);
    out += ",\"accepted\":";
    accepted.write(out);
    out += ",\"payload\":";
    out += json_write_compact(payload);
    out.push_back('}');
}

std::string PaymentPayload::to_json() const {
    std::string out;
    write(out);
    return out;
}

// ---- carry

std::string encode_carry(std::string_view bytes) { return base64_encode(bytes); }

Result<std::string, TextError> decode_carry(std::string_view text) {
    auto b = base64_decode(text);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::string(b->begin(), b->end());
}

}  // namespace qel::payments::x402
