#include "payments/facilitator/responses.hpp"

#include "base/json_record_text.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator {

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

TextReader make_reader(std::string_view text) { return TextReader(text, x402::kX402MaxDepth, json::Utf8Check::AtByte); }

// Any JSON value, kept as parsed: objects ordered by name (the last of a repeated name kept), integers
// that fit as integers.
Result<void, TextError> read_optional_value(TextReader& rd, std::optional<nlohmann::json>& out) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    auto raw = rd.raw_value();
    if (!raw) return std::unexpected(raw.error());
    try {
        out = nlohmann::json::parse(*raw);
    } catch (const std::exception& e) {
        return std::unexpected(rd.error_here(e.what()));
    }
    return {};
}

Result<void, TextError> assign(Result<std::string, TextError> r, std::string& out) {
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

Result<void, TextError> assign(Result<bool, TextError> r, bool& out) {
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
}

constexpr TextField kVerifyFields[] = {{"isValid", true}, {"invalidReason", false}, {"payer", false}, {"extra", false}};
constexpr TextRecord kVerifyShape{"struct VerifyResponse", "struct VerifyResponse with 4 elements", kVerifyFields};

constexpr TextField kSettleFields[] = {{"success", true},     {"errorReason", false}, {"payer", false},
                                       {"transaction", true}, {"network", true},      {"amount", false},
                                       {"extensions", false}};
constexpr TextRecord kSettleShape{"struct SettlementResponse", "struct SettlementResponse with 7 elements",
                                  kSettleFields};

constexpr TextField kKindFields[] = {{"x402Version", true}, {"scheme", true}, {"network", true}};
constexpr TextRecord kKindShape{"struct SupportedKind", "struct SupportedKind with 3 elements", kKindFields};

constexpr TextField kSupportedFields[] = {{"kinds", true}, {"extensions", false}, {"signers", false}};
constexpr TextRecord kSupportedShape{"struct SupportedResponse", "struct SupportedResponse with 3 elements",
                                     kSupportedFields};

Result<VerifyResponse, TextError> read_verify(std::string_view text) {
    TextReader rd = make_reader(text);
    VerifyResponse v;
    auto r = json_record::read_record(rd, kVerifyShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return assign(rd.read_bool(), v.is_valid);
            case 1: return json_record::read_optional_string_to(rd, v.invalid_reason);
            case 2: return json_record::read_optional_string_to(rd, v.payer);
            default: return read_optional_value(rd, v.extra);
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}

Result<SettlementResponse, TextError> read_settlement(std::string_view text) {
    TextReader rd = make_reader(text);
    SettlementResponse s;
    auto r = json_record::read_record(rd, kSettleShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return assign(rd.read_bool(), s.success);
            case 1: return json_record::read_optional_string_to(rd, s.error_reason);
            case 2: return json_record::read_optional_string_to(rd, s.payer);
            case 3: return assign(rd.read_string(), s.transaction);
            case 4: return assign(rd.read_string(), s.network);
            case 5: return json_record::read_optional_string_to(rd, s.amount);
            default: return read_optional_value(rd, s.extensions);
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return s;
}

Result<SupportedKind, TextError> read_kind(TextReader& rd) {
    SupportedKind k;
    auto r = json_record::read_record(rd, kKindShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: {
                auto v = rd.read_unsigned("u64", UINT64_MAX);
                if (!v) return std::unexpected(v.error());
                k.x402_version = *v;
                return {};
            }
            case 1: return assign(rd.read_string(), k.scheme);
            default: return assign(rd.read_string(), k.network);
        }
    });
    if (!r) return std::unexpected(r.error());
    return k;
}

Result<void, TextError> read_signers(TextReader& rd, std::map<std::string, std::vector<std::string>>& out) {
    auto form = rd.begin_record("a map");
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array)
        return std::unexpected(rd.error_here("invalid type: sequence, expected a map"));
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        auto list = rd.read_strings();
        if (!list) return std::unexpected(list.error());
        out[std::move(**key)] = std::move(*list);
    }
}

}  // namespace

Result<VerifyResponse, x402::X402DocumentError> VerifyResponse::decode(std::string bytes) {
    auto v = read_verify(bytes);
    if (!v) return std::unexpected(x402::X402DocumentError::json("VerifyResponse: " + v.error().message));
    if (!v->is_valid && !v->invalid_reason)
        return std::unexpected(x402::X402DocumentError::validation("VerifyResponse invalid without an invalidReason"));
    v->raw = std::move(bytes);
    return std::move(*v);
}

Result<SettlementResponse, x402::X402DocumentError> SettlementResponse::decode(std::string bytes) {
    auto s = read_settlement(bytes);
    if (!s) return std::unexpected(x402::X402DocumentError::json("SettlementResponse: " + s.error().message));
    if (auto ok = s->validate(); !ok) return std::unexpected(std::move(ok.error()));
    s->raw = std::move(bytes);
    return std::move(*s);
}

Result<void, x402::X402DocumentError> SettlementResponse::validate() const {
    return x402::validate_settlement(network, success, transaction, amount);
}

bool settle_refusal_is_definite(std::string_view reason) noexcept {
    if (reason.empty() || reason == "unspecified") return false;
    for (std::string_view open : {"pending", "nonce_already_used", "unexpected", "timeout", "timed_out", "unknown"})
        if (reason.find(open) != std::string_view::npos) return false;
    return true;
}

bool SettlementResponse::definite_refusal() const noexcept {
    return !success && transaction.empty() && error_reason && settle_refusal_is_definite(*error_reason);
}

Result<SupportedResponse, TextError> SupportedResponse::read(std::string_view text) {
    TextReader rd = make_reader(text);
    SupportedResponse out;
    auto r = json_record::read_record(rd, kSupportedShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: {
                if (auto b = rd.begin_list(); !b) return b;
                for (;;) {
                    auto more = rd.next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    auto k = read_kind(rd);
                    if (!k) return std::unexpected(k.error());
                    out.kinds.push_back(std::move(*k));
                }
            }
            case 1: {
                auto list = rd.read_strings();
                if (!list) return std::unexpected(list.error());
                out.extensions = std::move(*list);
                return {};
            }
            default: return read_signers(rd, out.signers);
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return out;
}

}  // namespace qel::payments::facilitator
