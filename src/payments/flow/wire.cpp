#include "payments/flow/wire.hpp"

#include <array>

#include "base/base64.hpp"
#include "base/record_codec.hpp"

namespace qel::payments::flow {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

namespace {

// A member's text; a text that is not UTF-8 is refused, whatever mode the reader runs in, so that what
// reads is what writes back.
Result<void, TextError> wire_string(TextReader& rd, std::string& out) {
    const std::size_t at = rd.pos();
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    if (!utf8_valid(*s)) return std::unexpected(rd.error_at("invalid unicode code point", at));
    out = std::move(*s);
    return {};
}

template <class T>
Result<T, TextError> wire_whole(std::string_view text) {
    TextReader rd(text);
    auto v = sdk::JsonCodec<T>::read(rd);
    if (!v) return v;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}

template <class T>
std::string write_compact(const T& v) {
    json::Writer w;
    sdk::JsonCodec<T>::write(w, v);
    return w.take();
}

constexpr std::array<std::string_view, 7> kStatuses = {"served",    "pending_tier", "rejected", "invalidated",
                                                       "exception", "in_progress",  "failure"};

// The members after `status`, per variant, in table order.
struct VariantShape {
    std::array<TextField, 2> fields;
    std::size_t count;
};
constexpr VariantShape kShapes[7] = {
    {{TextField{"billing_event", true}, TextField{"transaction", false}}, 2},
    {{TextField{"reached", true}, TextField{"required", true}}, 2},
    {{TextField{"reason", true}, TextField{}}, 1},
    {{TextField{"reason", true}, TextField{}}, 1},
    {{TextField{"kind", true}, TextField{}}, 1},
    {{TextField{}, TextField{}}, 0},
    {{TextField{"retryable", true}, TextField{"message", true}}, 2},
};

PayResponse empty_of(std::size_t v) {
    switch (v) {
        case 0: return {pay::Served{}};
        case 1: return {pay::PendingTier{}};
        case 2: return {pay::Rejected{}};
        case 3: return {pay::Invalidated{}};
        case 4: return {pay::Exception{}};
        case 5: return {pay::InProgress{}};
        default: return {pay::Failure{}};
    }
}

// Reads member `i` of variant `r` at the reader's position.
Result<void, TextError> read_member(TextReader& rd, PayResponse& r, std::size_t i) {
    return std::visit(
        [&](auto& x) -> Result<void, TextError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, pay::Served>) {
                if (i == 0) return wire_string(rd, x.billing_event);
                auto null = rd.take_null();
                if (!null) return std::unexpected(null.error());
                if (*null) {
                    x.transaction.reset();
                    return {};
                }
                std::string s;
                if (auto e = wire_string(rd, s); !e) return e;
                x.transaction = std::move(s);
                return {};
            } else if constexpr (std::is_same_v<T, pay::PendingTier>) {
                return wire_string(rd, i == 0 ? x.reached : x.required);
            } else if constexpr (std::is_same_v<T, pay::Rejected> || std::is_same_v<T, pay::Invalidated>) {
                return wire_string(rd, x.reason);
            } else if constexpr (std::is_same_v<T, pay::Exception>) {
                return wire_string(rd, x.kind);
            } else if constexpr (std::is_same_v<T, pay::Failure>) {
                if (i == 0) {
                    auto b = rd.read_bool();
                    if (!b) return std::unexpected(b.error());
                    x.retryable = *b;
                    return {};
                }
                return wire_string(rd, x.message);
            } else {
                return {};
            }
        },
        r.value);
}

Result<std::size_t, TextError> status_index(TextReader& rd) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    for (std::size_t v = 0; v < kStatuses.size(); ++v) {
        if (kStatuses[v] == *s) return v;
    }
    return std::unexpected(rd.error_here("unknown variant `" + *s +
                                         "`, expected one of `served`, `pending_tier`, `rejected`, `invalidated`, "
                                         "`exception`, `in_progress`, `failure`"));
}

}  // namespace

std::string_view PayResponse::status() const noexcept { return kStatuses[value.index()]; }

std::string tier_text(const engine::VerificationTier& tier) {
    switch (tier.kind) {
        case engine::VerificationTier::Kind::Observed: return "Observed";
        case engine::VerificationTier::Kind::Confirmed: return "Confirmed(" + std::to_string(tier.confirmations) + ")";
        default: return "Final";
    }
}

std::string to_json(const QuoteWireRequest& r) { return write_compact(r); }
std::string to_json(const QuoteWireResponse& r) { return write_compact(r); }
std::string to_json(const PayWireRequest& r) { return write_compact(r); }
std::string to_json(const PayResponse& r) { return write_compact(r); }
Result<QuoteWireRequest, TextError> read_quote_wire_request(std::string_view t) {
    return wire_whole<QuoteWireRequest>(t);
}
Result<QuoteWireResponse, TextError> read_quote_wire_response(std::string_view t) {
    return wire_whole<QuoteWireResponse>(t);
}
Result<PayWireRequest, TextError> read_pay_wire_request(std::string_view t) { return wire_whole<PayWireRequest>(t); }
Result<PayResponse, TextError> read_pay_response(std::string_view t) { return wire_whole<PayResponse>(t); }

std::string b64_encode(std::string_view bytes) { return base64_encode(bytes); }

Result<std::string, PaymentError> b64_decode(std::string_view text) {
    auto v = base64_decode(text);
    if (!v) return std::unexpected(PaymentError::malformed(v.error().message));
    return std::string(v->begin(), v->end());
}

}  // namespace qel::payments::flow

namespace qel::sdk {

using payments::flow::PayResponse;
using payments::flow::PayWireRequest;
using payments::flow::QuoteWireRequest;
using payments::flow::QuoteWireResponse;

Result<QuoteWireRequest, TextError> JsonCodec<QuoteWireRequest>::read(json_record::TextReader& rd) {
    static constexpr json_record::TextField fields[] = {{"request_b64", true}, {"template_b64", true}};
    static constexpr json_record::TextRecord shape{"struct QuoteWireRequest", "struct QuoteWireRequest with 2 elements",
                                                   fields};
    QuoteWireRequest r;
    auto ok = json_record::read_record(rd, shape, [&](std::size_t i) {
        return payments::flow::wire_string(rd, i == 0 ? r.request_b64 : r.template_b64);
    });
    if (!ok) return std::unexpected(ok.error());
    return r;
}

Result<QuoteWireResponse, TextError> JsonCodec<QuoteWireResponse>::read(json_record::TextReader& rd) {
    static constexpr json_record::TextField fields[] = {{"quote_b64", true}};
    static constexpr json_record::TextRecord shape{"struct QuoteWireResponse",
                                                   "struct QuoteWireResponse with 1 element", fields};
    QuoteWireResponse r;
    auto ok =
        json_record::read_record(rd, shape, [&](std::size_t) { return payments::flow::wire_string(rd, r.quote_b64); });
    if (!ok) return std::unexpected(ok.error());
    return r;
}

Result<PayWireRequest, TextError> JsonCodec<PayWireRequest>::read(json_record::TextReader& rd) {
    static constexpr json_record::TextField fields[] = {{"quote_b64", true}, {"payload_b64", true}};
    static constexpr json_record::TextRecord shape{"struct PayWireRequest", "struct PayWireRequest with 2 elements",
                                                   fields};
    PayWireRequest r;
    auto ok = json_record::read_record(rd, shape, [&](std::size_t i) {
        return payments::flow::wire_string(rd, i == 0 ? r.quote_b64 : r.payload_b64);
    });
    if (!ok) return std::unexpected(ok.error());
    return r;
}

Result<PayResponse, TextError> JsonCodec<PayResponse>::read(json_record::TextReader& rd) {
    using namespace payments::flow;
    constexpr std::string_view kExpect = "internally tagged enum PayResponse";
    const auto at = rd.mark();
    auto form = rd.begin_record(kExpect);
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(rd.error_here("invalid length 0, expected " + std::string(kExpect)));
        auto v = status_index(rd);
        if (!v) return std::unexpected(v.error());
        PayResponse r = empty_of(*v);
        for (std::size_t i = 0; i < kShapes[*v].count; ++i) {
            auto m = rd.next_element();
            if (!m) return std::unexpected(m.error());
            if (!*m)
                return std::unexpected(
                    rd.error_here("invalid length " + std::to_string(i + 1) + ", expected " + std::string(kExpect)));
            if (auto e = read_member(rd, r, i); !e) return std::unexpected(e.error());
        }
        if (auto e = rd.end_array(); !e) return std::unexpected(e.error());
        return r;
    }
    // First pass: the tag, wherever it stands.
    std::optional<std::size_t> variant;
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "status") {
            if (variant) return std::unexpected(rd.duplicate_error("status"));
            auto v = status_index(rd);
            if (!v) return std::unexpected(v.error());
            variant = *v;
        } else if (auto s = rd.skip(); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!variant) return std::unexpected(rd.missing_error("status"));
    const auto end = rd.mark();
    // Second pass: the variant's members.
    rd.reset(at);
    if (auto f = rd.begin_record(kExpect); !f) return std::unexpected(f.error());
    PayResponse r = empty_of(*variant);
    const auto& shape = kShapes[*variant];
    bool seen[2] = {false, false};
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t i = 0;
        while (i < shape.count && shape.fields[i].name != **key) ++i;
        if (i == shape.count) {
            if (auto s = rd.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        if (seen[i]) return std::unexpected(rd.duplicate_error(shape.fields[i].name));
        seen[i] = true;
        if (auto e = read_member(rd, r, i); !e) return std::unexpected(e.error());
    }
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (shape.fields[i].required && !seen[i]) return std::unexpected(rd.missing_error(shape.fields[i].name));
    }
    rd.reset(end);
    return r;
}

}  // namespace qel::sdk
