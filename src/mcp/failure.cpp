#include "mcp/failure.hpp"

#include <array>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "mcp/json_value.hpp"

namespace qel::mcp {

namespace failure_detail {

void key(std::string& out, std::string_view k, bool first = false) {
    if (!first) out += ',';
    json_append_string(out, k);
    out += ':';
}
void str(std::string& out, std::string_view k, std::string_view v) {
    key(out, k);
    json_append_string(out, v);
}
void boolean(std::string& out, std::string_view k, bool v) {
    key(out, k);
    out += v ? "true" : "false";
}

constexpr std::array<std::string_view, 12> kSchematicKeys{
    "object",           "code",        "stage",         "reason",   "message", "retryable", "recovery",
    "handler_executed", "funds_moved", "prior_payment", "quote_id", "tool_id"};
constexpr std::array<std::string_view, 5> kRecoveryKeys{"class", "actor", "safe_to_retry", "safe_to_requote",
                                                        "next_action"};

Result<Recovery, TextError> read_recovery(json_record::TextReader& rd) {
    Recovery r;
    if (auto f = rd.begin_record("struct Recovery"); !f)
        return std::unexpected(f.error());
    else if (*f != json_record::TextReader::Form::Object)
        return std::unexpected(rd.error_here("invalid type: sequence, expected struct Recovery"));
    bool seen[5] = {};
    for (;;) {
        auto k = rd.next_key();
        if (!k) return std::unexpected(k.error());
        if (!*k) break;
        std::size_t i = 0;
        while (i < kRecoveryKeys.size() && kRecoveryKeys[i] != **k) ++i;
        if (i == kRecoveryKeys.size()) {
            if (auto s = rd.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        if (seen[i]) return std::unexpected(rd.duplicate_error(kRecoveryKeys[i]));
        seen[i] = true;
        if (i == 2 || i == 3) {
            auto b = rd.read_bool();
            if (!b) return std::unexpected(b.error());
            (i == 2 ? r.safe_to_retry : r.safe_to_requote) = *b;
        } else if (i == 4) {
            auto null = rd.take_null();
            if (!null) return std::unexpected(null.error());
            if (*null) continue;
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            r.next_action = std::move(*s);
        } else {
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            (i == 0 ? r.class_ : r.actor) = std::move(*s);
        }
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (!seen[i]) return std::unexpected(rd.missing_error(kRecoveryKeys[i]));
    return r;
}

}  // namespace failure_detail

std::string FailureSchematic::to_json() const {
    using namespace failure_detail;
    std::string out;
    out.reserve(128);
    out += '{';
    key(out, "object", true);
    json_append_string(out, object);
    str(out, "code", code);
    str(out, "stage", stage);
    str(out, "reason", reason);
    str(out, "message", message);
    boolean(out, "retryable", retryable);
    key(out, "recovery");
    out += '{';
    key(out, "class", true);
    json_append_string(out, recovery.class_);
    str(out, "actor", recovery.actor);
    boolean(out, "safe_to_retry", recovery.safe_to_retry);
    boolean(out, "safe_to_requote", recovery.safe_to_requote);
    if (recovery.next_action) str(out, "next_action", *recovery.next_action);
    out += '}';
    boolean(out, "handler_executed", handler_executed);
    str(out, "funds_moved", funds_moved);
    str(out, "prior_payment", prior_payment);
    if (quote_id) str(out, "quote_id", *quote_id);
    if (tool_id) str(out, "tool_id", *tool_id);
    for (const auto& [k, v] : further) {
        key(out, k);
        out += json_write_compact(v);
    }
    out += '}';
    return out;
}

Result<FailureSchematic, TextError> FailureSchematic::from_json(std::string_view text) {
    using namespace failure_detail;
    // Ill-formed UTF-8 is refused where it stands rather than kept and written back as U+FFFD.
    json_record::TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    FailureSchematic s;
    auto form = rd.begin_record("struct FailureSchematic");
    if (!form) return std::unexpected(form.error());
    if (*form != json_record::TextReader::Form::Object)
        return std::unexpected(rd.error_here("invalid type: sequence, expected struct FailureSchematic"));
    bool seen[12] = {};
    for (;;) {
        auto k = rd.next_key();
        if (!k) return std::unexpected(k.error());
        if (!*k) break;
        std::size_t i = 0;
        while (i < kSchematicKeys.size() && kSchematicKeys[i] != **k) ++i;
        if (i == kSchematicKeys.size()) {
            if (s.further.contains(**k)) return std::unexpected(rd.duplicate_error(**k));
            auto v = read_json_value(rd);
            if (!v) return std::unexpected(v.error());
            s.further.emplace(std::move(**k), std::move(*v));
            continue;
        }
        if (seen[i]) return std::unexpected(rd.duplicate_error(kSchematicKeys[i]));
        seen[i] = true;
        if (i == 5 || i == 7) {
            auto b = rd.read_bool();
            if (!b) return std::unexpected(b.error());
            (i == 5 ? s.retryable : s.handler_executed) = *b;
            continue;
        }
        if (i == 6) {
            auto r = read_recovery(rd);
            if (!r) return std::unexpected(r.error());
            s.recovery = std::move(*r);
            continue;
        }
        if (i == 10 || i == 11) {
            auto null = rd.take_null();
            if (!null) return std::unexpected(null.error());
            if (*null) continue;
        }
        auto v = rd.read_string();
        if (!v) return std::unexpected(v.error());
        std::string* fields[12] = {&s.object, &s.code, &s.stage,       &s.reason,        &s.message, nullptr,
                                   nullptr,   nullptr, &s.funds_moved, &s.prior_payment, nullptr,    nullptr};
        if (i == 10)
            s.quote_id = std::move(*v);
        else if (i == 11)
            s.tool_id = std::move(*v);
        else
            *fields[i] = std::move(*v);
    }
    for (std::size_t i = 0; i < 10; ++i)
        if (!seen[i]) return std::unexpected(rd.missing_error(kSchematicKeys[i]));
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return s;
}

FailureSchematic gate_missing_failure(std::string_view tool_id) {
    FailureSchematic s;
    s.stage = "admission";
    s.reason = "gate_missing";
    s.message = "tool is priced but the provider has no payment gate configured (fail-closed)";
    s.retryable = false;
    s.recovery = {"provider_configuration_error", "provider_operator", false, false, "configure_payment_gate"};
    s.funds_moved = "no";
    s.prior_payment = "none";
    s.tool_id = std::string(tool_id);
    return s;
}

FailureSchematic missing_quote_failure(std::string_view tool_id) {
    FailureSchematic s;
    s.stage = "admission";
    s.reason = "missing_quote";
    s.message = "paid tool invoked without a payment quote header";
    s.retryable = false;
    s.recovery = {"new_quote_required", "caller_agent", false, true, "request_new_quote"};
    s.funds_moved = "no";
    s.prior_payment = "none";
    s.tool_id = std::string(tool_id);
    return s;
}

zere::rpc::RpcResponse failure_response(std::vector<uint8_t> body, FailureSchematic schematic) {
    zere::rpc::RpcResponse r;
    r.status = zere::rpc::RpcStatus::application(kStatusPaymentFailure);
    std::string text;
    bool written = true;
    try {
        text = schematic.to_json();
    } catch (...) {
        written = false;
    }
    if (written && text.size() <= kMaxSchematicHeaderBytes)
        r.headers.push_back(
            zere::rpc::RpcHeader{std::string(kFailureSchematicHeader), std::vector<uint8_t>(text.begin(), text.end())});
    r.body = Bytes(std::move(body));
    return r;
}

}  // namespace qel::mcp
