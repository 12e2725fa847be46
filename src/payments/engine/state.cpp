#include "payments/engine/state.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "payments/engine/state_text.hpp"
#include "payments/envelope/canonical_json.hpp"

namespace qel::payments::engine {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;
using state_text::SStatus;

namespace {

// The last member marks a record log's snapshot (state.hpp); a whole document has none.
constexpr TextField kStateFields[] = {
    {"consumed", false}, {"consumed_transactions", false}, {"quotes", false}, {"engine_state_log", false}};
constexpr TextRecord kStateRecord{"struct EngineState", "struct EngineState with 3 elements", kStateFields};
constexpr TextField kQuoteFields[] = {{"idempotency_key"},
                                      {"payload_hash"},
                                      {"capability"},
                                      {"caller_hex"},
                                      {"requirements_b64"},
                                      {"payload_b64"},
                                      {"expires_at_ns", false},
                                      {"in_flight"},
                                      {"in_flight_since_ns", false},
                                      {"frozen"},
                                      {"served"},
                                      {"redeemed", false},
                                      {"chain", false},
                                      {"billing", false},
                                      {"billing_published", false},
                                      {"settle_started_ns", false},
                                      {"settle_unknown_until_ns", false},
                                      {"billing_log_offset", false},
                                      {"in_flight_owner", false},
                                      {"serving_owner", false},
                                      {"served_by", false}};
// `frozen` may be missing in object form (null) but its place is required in array form; the record
// reader checks required members in both forms, so the object form's tolerance is restored below.
constexpr TextRecord kQuoteRecord{"struct QuoteRecord", "struct QuoteRecord with 15 elements", kQuoteFields};

SStatus state_string(TextReader& rd, std::string& out) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

SStatus state_bool(TextReader& rd, bool& out) {
    auto b = rd.read_bool();
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
}

SStatus state_opt_u64(TextReader& rd, std::optional<uint64_t>& out) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    auto v = rd.read_unsigned("u64", UINT64_MAX);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
}

SStatus state_opt_string(TextReader& rd, std::optional<std::string>& out) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    std::string v;
    if (auto r = state_string(rd, v); !r) return r;
    out = std::move(v);
    return {};
}

SStatus state_string_map(TextReader& rd, std::map<std::string, std::string>& out) {
    return json_record::read_map(rd, [&](std::string key) -> SStatus {
        std::string v;
        if (auto r = state_string(rd, v); !r) return r;
        out[std::move(key)] = std::move(v);
        return {};
    });
}

}  // namespace

namespace state_text {

SStatus read_quote_record(TextReader& rd, QuoteRecord& q) {
    const auto at = rd.mark();
    // Object form: `frozen` may be absent. Array form: its place is required (the first eleven
    // places but 7 and 9 must be there).
    auto probe = rd.begin_record("struct QuoteRecord");
    if (!probe) return std::unexpected(probe.error());
    const bool object_form = *probe == TextReader::Form::Object;
    rd.reset(at);
    TextField fields[std::size(kQuoteFields)];
    std::copy(std::begin(kQuoteFields), std::end(kQuoteFields), fields);
    if (object_form) fields[9].required = false;
    const TextRecord shape{kQuoteRecord.expecting, kQuoteRecord.array_expecting, fields};
    return json_record::read_record(rd, shape, [&](std::size_t i) -> SStatus {
        switch (i) {
            case 0: return state_string(rd, q.idempotency_key);
            case 1: return state_string(rd, q.payload_hash);
            case 2: return state_string(rd, q.capability);
            case 3: return state_string(rd, q.caller_hex);
            case 4: return state_string(rd, q.requirements_b64);
            case 5: return state_string(rd, q.payload_b64);
            case 6: return state_opt_u64(rd, q.expires_at_ns);
            case 7: return state_bool(rd, q.in_flight);
            case 8: return state_opt_u64(rd, q.in_flight_since_ns);
            case 9: return state_opt_string(rd, q.frozen);
            case 10: return state_bool(rd, q.served);
            case 11: return state_bool(rd, q.redeemed);
            case 12: {
                if (auto b = rd.begin_list(); !b) return b;
                for (;;) {
                    auto more = rd.next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    auto e = VerificationEvent::read(rd);
                    if (!e) return std::unexpected(e.error());
                    q.chain.push_back(std::move(*e));
                }
            }
            case 13: {
                auto null = rd.take_null();
                if (!null) return std::unexpected(null.error());
                if (*null) {
                    q.billing.reset();
                    return {};
                }
                auto e = billing::BillingEvent::read(rd);
                if (!e) return std::unexpected(e.error());
                q.billing = std::move(*e);
                return {};
            }
            case 14: return state_bool(rd, q.billing_published);
            case 15: return state_opt_u64(rd, q.settle_started_ns);
            case 16: return state_opt_u64(rd, q.settle_unknown_until_ns);
            case 17: return state_opt_u64(rd, q.billing_log_offset);
            case 18: return state_opt_string(rd, q.in_flight_owner);
            case 19: return state_opt_string(rd, q.serving_owner);
            default: return state_opt_string(rd, q.served_by);
        }
    });
}

SStatus read_optional_string(TextReader& rd, std::optional<std::string>& out) { return state_opt_string(rd, out); }

SStatus read_state(TextReader& rd, EngineState& s, std::optional<uint64_t>& log_version) {
    return json_record::read_record(rd, kStateRecord, [&](std::size_t i) -> SStatus {
        if (i == 0) return state_string_map(rd, s.consumed);
        if (i == 1) return state_string_map(rd, s.consumed_transactions);
        if (i == 3) {
            auto v = rd.read_unsigned("u64", UINT64_MAX);
            if (!v) return std::unexpected(v.error());
            if (*v != kLogVersion)
                return std::unexpected(rd.error_here(fmt::format("unsupported engine state log version {}", *v)));
            log_version = *v;
            return {};
        }
        return json_record::read_map(rd, [&](std::string key) -> SStatus {
            QuoteRecord q;
            if (auto r = read_quote_record(rd, q); !r) return r;
            s.quotes[std::move(key)] = std::move(q);
            return {};
        });
    });
}

}  // namespace state_text

Result<EngineState, TextError> EngineState::decode(std::string_view text) {
    auto read = read_log(text);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->doc);
}

namespace {

void state_key(std::string& out, std::string_view k, bool first) {
    if (!first) out.push_back(',');
    billing::append_json_string(out, k);
    out.push_back(':');
}

void state_opt(std::string& out, const std::optional<uint64_t>& v) {
    if (v)
        out += std::to_string(*v);
    else
        out += "null";
}

void state_string_map_out(std::string& out, const std::map<std::string, std::string>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
        state_key(out, k, first);
        first = false;
        billing::append_json_string(out, v);
    }
    out.push_back('}');
}

}  // namespace

// One quote record's object.
void state_text::append_quote_record(std::string& out, const QuoteRecord& q) {
    out += "{\"idempotency_key\":";
    billing::append_json_string(out, q.idempotency_key);
    state_key(out, "payload_hash", false);
    billing::append_json_string(out, q.payload_hash);
    state_key(out, "capability", false);
    billing::append_json_string(out, q.capability);
    state_key(out, "caller_hex", false);
    billing::append_json_string(out, q.caller_hex);
    state_key(out, "requirements_b64", false);
    billing::append_json_string(out, q.requirements_b64);
    state_key(out, "payload_b64", false);
    billing::append_json_string(out, q.payload_b64);
    state_key(out, "expires_at_ns", false);
    state_opt(out, q.expires_at_ns);
    state_key(out, "in_flight", false);
    out += q.in_flight ? "true" : "false";
    state_key(out, "in_flight_since_ns", false);
    state_opt(out, q.in_flight_since_ns);
    state_key(out, "frozen", false);
    if (q.frozen)
        billing::append_json_string(out, *q.frozen);
    else
        out += "null";
    state_key(out, "served", false);
    out += q.served ? "true" : "false";
    state_key(out, "redeemed", false);
    out += q.redeemed ? "true" : "false";
    state_key(out, "chain", false);
    out.push_back('[');
    for (std::size_t i = 0; i < q.chain.size(); ++i) {
        if (i) out.push_back(',');
        q.chain[i].append_declared(out);
    }
    out.push_back(']');
    state_key(out, "billing", false);
    if (q.billing)
        q.billing->append_declared(out);
    else
        out += "null";
    state_key(out, "billing_published", false);
    out += q.billing_published ? "true" : "false";
    if (q.settle_started_ns) {
        state_key(out, "settle_started_ns", false);
        out += std::to_string(*q.settle_started_ns);
    }
    if (q.settle_unknown_until_ns) {
        state_key(out, "settle_unknown_until_ns", false);
        out += std::to_string(*q.settle_unknown_until_ns);
    }
    if (q.billing_log_offset) {
        state_key(out, "billing_log_offset", false);
        out += std::to_string(*q.billing_log_offset);
    }
    if (q.in_flight && q.in_flight_owner) {
        state_key(out, "in_flight_owner", false);
        billing::append_json_string(out, *q.in_flight_owner);
    }
    if (q.serving_owner) {
        state_key(out, "serving_owner", false);
        billing::append_json_string(out, *q.serving_owner);
    }
    if (q.served_by) {
        state_key(out, "served_by", false);
        billing::append_json_string(out, *q.served_by);
    }
    out.push_back('}');
}

namespace {

// The text of the records encoded last, by quote id. A payment changes one record of the state and
// the state is written whole several times per payment: a record equal to the one encoded before
// gets the same text (the text is a function of the record alone), so only changed records are
// encoded again. Bounded; cleared when full.
class RecordTexts {
public:
    static RecordTexts& instance() {
        static RecordTexts texts;
        return texts;
    }
    // Room for `n` more records: the memo is cleared first when it could overflow, so no text handed
    // out during one writing goes away before the writing ends.
    void make_room(std::size_t n) {
        if (by_id_.size() + n > kMaxRecords) by_id_.clear();
    }
    // The record's text (stable until the next make_room).
    const std::string& text(const std::string& id, const QuoteRecord& q) {
        auto it = by_id_.find(id);
        if (it != by_id_.end() && it->second.first == q) return it->second.second;
        std::string text;
        text.reserve(1024);
        state_text::append_quote_record(text, q);
        if (it == by_id_.end()) it = by_id_.emplace(id, std::pair<QuoteRecord, std::string>{}).first;
        it->second = {q, std::move(text)};
        return it->second.second;
    }
    std::mutex& mutex() noexcept { return mu_; }

private:
    static constexpr std::size_t kMaxRecords = 2048;
    std::mutex mu_;
    std::unordered_map<std::string, std::pair<QuoteRecord, std::string>> by_id_;
};

}  // namespace

std::string EngineState::encode() const {
    auto& texts = RecordTexts::instance();
    std::lock_guard hold(texts.mutex());
    texts.make_room(quotes.size());
    // The records' texts first, so that the document is written into one buffer of its final size.
    std::vector<const std::string*> parts;
    parts.reserve(quotes.size());
    std::size_t size = 256;
    for (const auto& [id, q] : quotes) {
        parts.push_back(&texts.text(id, q));
        size += parts.back()->size() + id.size() + 8;
    }
    for (const auto* m : {&consumed, &consumed_transactions})
        for (const auto& [k, v] : *m) size += k.size() + v.size() + 8;
    std::string out;
    out.reserve(size);
    out += "{\"consumed\":";
    state_string_map_out(out, consumed);
    out += ",\"consumed_transactions\":";
    state_string_map_out(out, consumed_transactions);
    out += ",\"quotes\":{";
    bool first = true;
    std::size_t i = 0;
    for (const auto& entry : quotes) {
        state_key(out, entry.first, first);
        first = false;
        out += *parts[i++];
    }
    out += "}}";
    return out;
}

}  // namespace qel::payments::engine
