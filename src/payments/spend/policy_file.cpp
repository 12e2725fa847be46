#include "payments/spend/policy_file.hpp"

#include <fmt/format.h>

#include "base/json_record_text.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace qel::payments {

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;
using Status = Result<void, TextError>;

constexpr TextField kSpendFileFields[] = {
    {"defaults", false}, {"per_capability", false}, {"counters", false}, {"approvals", false}, {"reservations", false}};
constexpr TextRecord kSpendFileRecord{"struct SpendPolicyFile", "struct SpendPolicyFile with 5 elements",
                                      kSpendFileFields};
constexpr TextField kLimitsFields[] = {
    {"max_per_call", false}, {"max_per_day", false}, {"allowed_networks", false}, {"allowed_assets", false}};
constexpr TextRecord kLimitsRecord{"struct SpendLimits", "struct SpendLimits with 4 elements", kLimitsFields};
constexpr TextField kApprovalFields[] = {
    {"state"}, {"capability", false}, {"quote_b64", false}, {"expires_at_ns", false}};
constexpr TextRecord kApprovalRecord{"struct ApprovalRecord", "struct ApprovalRecord with 3 elements", kApprovalFields};
constexpr TextField kReservationFields[] = {{"day"},
                                            {"network"},
                                            {"asset"},
                                            {"amount"},
                                            {"holders", false},
                                            {"capability", false},
                                            {"quote_b64", false},
                                            {"payload_b64", false},
                                            {"taken_by", false},
                                            {"taken_until_ns", false},
                                            {"settlement_unconfirmed", false},
                                            {"settled_at_ns", false}};
constexpr TextRecord kReservationRecord{"struct Reservation", "struct Reservation with 5 elements", kReservationFields};

Status spend_amount(TextReader& rd, u128& out) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    auto v = parse_amount_text(*s);
    if (!v) return std::unexpected(rd.error_here(v.error().to_string()));
    out = *v;
    return {};
}

Status spend_optional_amount(TextReader& rd, std::optional<u128>& out) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    u128 v = 0;
    if (auto r = spend_amount(rd, v); !r) return r;
    out = v;
    return {};
}

Status spend_strings(TextReader& rd, std::vector<std::string>& out) {
    auto v = rd.read_strings();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

Status spend_string(TextReader& rd, std::string& out) {
    auto v = rd.read_string();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

Status spend_limits(TextReader& rd, SpendLimits& out) {
    return json_record::read_record(rd, kLimitsRecord, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return spend_optional_amount(rd, out.max_per_call);
            case 1: return spend_optional_amount(rd, out.max_per_day);
            case 2: return spend_strings(rd, out.allowed_networks);
            default: return spend_strings(rd, out.allowed_assets);
        }
    });
}

Result<ApprovalState, TextError> approval_state_named(TextReader& rd, const std::string& name) {
    if (name == "pending") return ApprovalState::Pending;
    if (name == "approved") return ApprovalState::Approved;
    return std::unexpected(rd.error_here(fmt::format("unknown variant `{}`, expected `pending` or `approved`", name)));
}

// "pending", "approved", or an object whose one member is one of them, valued null.
Result<ApprovalState, TextError> approval_state(TextReader& rd) {
    return json_record::read_unit_variant(rd, "enum ApprovalState",
                                          [&](const std::string& name) { return approval_state_named(rd, name); });
}

Status spend_approval(TextReader& rd, ApprovalRecord& out) {
    return json_record::read_record(rd, kApprovalRecord, [&](std::size_t i) -> Status {
        if (i == 0) {
            auto s = approval_state(rd);
            if (!s) return std::unexpected(s.error());
            out.state = *s;
            return {};
        }
        if (i == 3) {
            auto v = rd.read_unsigned("u64", UINT64_MAX);
            if (!v) return std::unexpected(v.error());
            out.expires_at_ns = *v;
            return {};
        }
        return spend_string(rd, i == 1 ? out.capability : out.quote_b64);
    });
}

Status spend_reservation(TextReader& rd, Reservation& out) {
    return json_record::read_record(rd, kReservationRecord, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: {
                auto v = rd.read_unsigned("u64", UINT64_MAX);
                if (!v) return std::unexpected(v.error());
                out.day = *v;
                return {};
            }
            case 1: return spend_string(rd, out.network);
            case 2: return spend_string(rd, out.asset);
            case 3: return spend_amount(rd, out.amount);
            case 4: {
                auto v = rd.read_unsigned("u32", UINT32_MAX);
                if (!v) return std::unexpected(v.error());
                out.holders = static_cast<uint32_t>(*v);
                return {};
            }
            case 9:
            case 11: {
                auto v = rd.read_unsigned("u64", UINT64_MAX);
                if (!v) return std::unexpected(v.error());
                (i == 9 ? out.taken_until_ns : out.settled_at_ns) = *v;
                return {};
            }
            default: {
                std::string text;
                if (auto r = spend_string(rd, text); !r) return r;
                (i == 5   ? out.capability
                 : i == 6 ? out.quote_b64
                 : i == 7 ? out.payload_b64
                 : i == 8 ? out.taken_by
                          : out.settlement_unconfirmed) = std::move(text);
                return {};
            }
        }
    });
}

void write_limits(json::Writer& w, const SpendLimits& l) {
    w.begin_object();
    if (l.max_per_call) {
        w.key("max_per_call");
        w.string(amount_text(*l.max_per_call));
    }
    if (l.max_per_day) {
        w.key("max_per_day");
        w.string(amount_text(*l.max_per_day));
    }
    w.key("allowed_networks");
    w.begin_array();
    for (const auto& n : l.allowed_networks) w.string(n);
    w.end_array();
    w.key("allowed_assets");
    w.begin_array();
    for (const auto& a : l.allowed_assets) w.string(a);
    w.end_array();
    w.end_object();
}

}  // namespace

Result<SpendPolicyFile, TextError> SpendPolicyFile::decode(std::string_view text) {
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    SpendPolicyFile f;
    auto r = json_record::read_record(rd, kSpendFileRecord, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return spend_limits(rd, f.defaults);
            case 1:
                return json_record::read_map(rd, [&](std::string key) -> Status {
                    SpendLimits l;
                    if (auto r = spend_limits(rd, l); !r) return r;
                    f.per_capability[std::move(key)] = std::move(l);
                    return {};
                });
            case 2:
                return json_record::read_map(rd, [&](std::string key) -> Status {
                    std::string v;
                    if (auto r = spend_string(rd, v); !r) return r;
                    f.counters[std::move(key)] = std::move(v);
                    return {};
                });
            case 3:
                return json_record::read_map(rd, [&](std::string key) -> Status {
                    ApprovalRecord a;
                    if (auto r = spend_approval(rd, a); !r) return r;
                    f.approvals[std::move(key)] = std::move(a);
                    return {};
                });
            default:
                return json_record::read_map(rd, [&](std::string key) -> Status {
                    Reservation res;
                    if (auto r = spend_reservation(rd, res); !r) return r;
                    f.reservations[std::move(key)] = std::move(res);
                    return {};
                });
        }
    });
    if (r) r = rd.finish();
    if (!r) return std::unexpected(std::move(r.error()));
    return f;
}

std::string SpendPolicyFile::encode() const {
    json::Writer w;
    w.begin_object();
    w.key("defaults");
    write_limits(w, defaults);
    w.key("per_capability");
    w.begin_object();
    for (const auto& [k, l] : per_capability) {
        w.key(k);
        write_limits(w, l);
    }
    w.end_object();
    w.key("counters");
    w.begin_object();
    for (const auto& [k, v] : counters) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
    w.key("approvals");
    w.begin_object();
    for (const auto& [k, a] : approvals) {
        w.key(k);
        w.begin_object();
        w.key("state");
        w.string(a.state == ApprovalState::Approved ? "approved" : "pending");
        w.key("capability");
        w.string(a.capability);
        w.key("quote_b64");
        w.string(a.quote_b64);
        if (a.expires_at_ns) {
            w.key("expires_at_ns");
            w.u64(*a.expires_at_ns);
        }
        w.end_object();
    }
    w.end_object();
    w.key("reservations");
    w.begin_object();
    for (const auto& [k, r] : reservations) {
        w.key(k);
        w.begin_object();
        w.key("day");
        w.u64(r.day);
        w.key("network");
        w.string(r.network);
        w.key("asset");
        w.string(r.asset);
        w.key("amount");
        w.string(amount_text(r.amount));
        w.key("holders");
        w.u64(r.holders);
        if (r.capability) {
            w.key("capability");
            w.string(*r.capability);
        }
        if (r.quote_b64) {
            w.key("quote_b64");
            w.string(*r.quote_b64);
        }
        if (r.payload_b64) {
            w.key("payload_b64");
            w.string(*r.payload_b64);
        }
        if (r.taken_by) {
            w.key("taken_by");
            w.string(*r.taken_by);
        }
        if (r.taken_until_ns) {
            w.key("taken_until_ns");
            w.u64(*r.taken_until_ns);
        }
        if (r.settlement_unconfirmed) {
            w.key("settlement_unconfirmed");
            w.string(*r.settlement_unconfirmed);
        }
        if (r.settled_at_ns) {
            w.key("settled_at_ns");
            w.u64(*r.settled_at_ns);
        }
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return w.take();
}

std::string counter_key(uint64_t day, std::string_view network, std::string_view asset) {
    return fmt::format("{}|{}|{}", day, network, asset);
}

std::optional<uint64_t> parse_decimal_suffix(std::string_view key) noexcept {
    const auto bar = key.find('|');
    std::string_view field = bar == std::string_view::npos ? key : key.substr(0, bar);
    return parse_decimal_u64(field, DecimalForm::PlusAllowed);
}

}  // namespace qel::payments
