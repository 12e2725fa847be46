// The engine state's record-log form (state.hpp): the snapshot line, the step lines, and the
// difference of two states that a step writes.

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "payments/billing/event.hpp"
#include "payments/engine/state.hpp"
#include "payments/engine/state_text.hpp"

namespace qel::payments::engine {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;
using state_text::SStatus;

namespace {

constexpr TextField kStepFields[] = {{"quotes", false}, {"consumed", false}, {"consumed_transactions", false}};
constexpr TextRecord kStepRecord{"an engine state step", "an engine state step with 3 elements", kStepFields};

TextReader line_reader(std::string_view line) {
    return TextReader(line, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
}

SStatus read_entries(TextReader& rd, std::map<std::string, std::string>& m) {
    return json_record::read_map(rd, [&](std::string key) -> SStatus {
        std::optional<std::string> v;
        if (auto r = state_text::read_optional_string(rd, v); !r) return r;
        if (v)
            m[std::move(key)] = std::move(*v);
        else
            m.erase(key);
        return {};
    });
}

// One step applied to `s` (a key twice in it: the last one holds, as in the whole document).
SStatus read_step(TextReader& rd, EngineState& s) {
    auto r = json_record::read_record(rd, kStepRecord, [&](std::size_t i) -> SStatus {
        if (i == 1) return read_entries(rd, s.consumed);
        if (i == 2) return read_entries(rd, s.consumed_transactions);
        return json_record::read_map(rd, [&](std::string id) -> SStatus {
            auto null = rd.take_null();
            if (!null) return std::unexpected(null.error());
            if (*null) {
                s.quotes.erase(id);
                return {};
            }
            QuoteRecord q;
            if (auto r = state_text::read_quote_record(rd, q); !r) return r;
            s.quotes[std::move(id)] = std::move(q);
            return {};
        });
    });
    if (r) r = rd.finish();
    return r;
}

// The keys whose entries differ between two maps (held by one only, or with other values), in order.
template <class V>
void differing_keys(const std::map<std::string, V>& a, const std::map<std::string, V>& b,
                    std::vector<std::string>& out) {
    auto x = a.begin();
    auto y = b.begin();
    while (x != a.end() && y != b.end()) {
        if (x->first == y->first) {
            if (!(x->second == y->second)) out.push_back(x->first);
            ++x;
            ++y;
        } else if (x->first < y->first) {
            out.push_back((x++)->first);
        } else {
            out.push_back((y++)->first);
        }
    }
    for (; x != a.end(); ++x) out.push_back(x->first);
    for (; y != b.end(); ++y) out.push_back(y->first);
}

// The step's member `name` for the keys of `keys`: each one's entry in `live`, or null when it went.
template <class V, class Write>
void step_member(std::string& out, std::string_view name, const std::map<std::string, V>& live,
                 const std::vector<std::string>& keys, Write&& write) {
    if (keys.empty()) return;
    if (out.size() > 1) out.push_back(',');
    billing::append_json_string(out, name);
    out += ":{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back(',');
        billing::append_json_string(out, keys[i]);
        out.push_back(':');
        auto it = live.find(keys[i]);
        if (it == live.end())
            out += "null";
        else
            write(out, it->second);
    }
    out.push_back('}');
}

// The entries of `keys` in `to` made as `from` holds them.
template <class V>
void assign_keys(std::map<std::string, V>& to, const std::map<std::string, V>& from,
                 const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
        auto it = from.find(k);
        if (it == from.end())
            to.erase(k);
        else
            to.insert_or_assign(k, it->second);
    }
}

// The whole lines of `text` from byte `from` on, applied to `s`; a refusal is placed in `text`.
Result<LogTail, TextError> read_steps(EngineState& s, std::string_view text, std::size_t from) {
    std::size_t at = from;
    for (;;) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;  // an append never finished: not part of the state
        TextReader rd = line_reader(text.substr(at, nl - at));
        if (auto r = read_step(rd, s); !r)
            return std::unexpected(line_reader(text).error_at(r.error().reason(), at + rd.pos()));
        at = nl + 1;
    }
    return LogTail{at - from};
}

}  // namespace

Result<LogLoad<EngineState>, TextError> EngineState::read_log(std::string_view text) {
    LogLoad<EngineState> out;
    TextReader rd = line_reader(text);
    std::optional<uint64_t> version;
    auto r = state_text::read_state(rd, out.doc, version);
    if (r && !version) r = rd.finish();  // a whole document, white space around it
    if (!r) return std::unexpected(std::move(r.error()));
    if (!version) {
        out.used = out.snapshot_bytes = text.size();
        out.whole_document = true;
        return out;
    }
    // A snapshot is only ever written whole (the file replaced at once), ended by its line feed (white
    // space before it allowed): one without it is damage, not an append cut short.
    std::size_t end = rd.pos();
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r')) ++end;
    if (end >= text.size() || text[end] != '\n')
        return std::unexpected(rd.error_here("expected a line feed after the snapshot"));
    auto tail = read_steps(out.doc, text, end + 1);
    if (!tail) return std::unexpected(std::move(tail.error()));
    out.used = end + 1 + tail->used;
    out.snapshot_bytes = end + 1;
    return out;
}

Result<LogTail, TextError> EngineState::read_log_tail(EngineState& s, std::string_view tail) {
    return read_steps(s, tail, 0);
}

std::string EngineState::encode_log() const {
    // The whole document with the snapshot's mark as its last member: a reader of whole documents
    // alone reads a compacted file as the state it is, and refuses one with steps after it.
    std::string out = encode();
    out.pop_back();
    out += ",\"engine_state_log\":";
    out += std::to_string(state_text::kLogVersion);
    out += "}\n";
    return out;
}

EngineState::LogDiff EngineState::log_diff(const EngineState& saved, const EngineState& live) {
    LogDiff d;
    differing_keys(saved.quotes, live.quotes, d.quotes);
    differing_keys(saved.consumed, live.consumed, d.consumed);
    differing_keys(saved.consumed_transactions, live.consumed_transactions, d.consumed_transactions);
    return d;
}

std::string EngineState::log_step(const EngineState& live, const LogDiff& diff) {
    if (diff.empty()) return {};
    std::string out = "{";
    step_member(out, "quotes", live.quotes, diff.quotes, state_text::append_quote_record);
    auto text = [](std::string& o, const std::string& v) { billing::append_json_string(o, v); };
    step_member(out, "consumed", live.consumed, diff.consumed, text);
    step_member(out, "consumed_transactions", live.consumed_transactions, diff.consumed_transactions, text);
    out += "}\n";
    return out;
}

std::string EngineState::log_step(const EngineState& saved, const EngineState& live) {
    return log_step(live, log_diff(saved, live));
}

void EngineState::assign_diff(EngineState& to, const EngineState& from, const LogDiff& diff) {
    assign_keys(to.quotes, from.quotes, diff.quotes);
    assign_keys(to.consumed, from.consumed, diff.consumed);
    assign_keys(to.consumed_transactions, from.consumed_transactions, diff.consumed_transactions);
}

void EngineState::assign_changed(EngineState& to, const EngineState& from) {
    assign_diff(to, from, log_diff(to, from));
}

}  // namespace qel::payments::engine
