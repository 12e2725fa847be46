#include "zeredb/aggregate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>

#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "base/saturating.hpp"
#include "zeredb/join.hpp"
#include "zeredb/row_fields.hpp"

namespace qel::zeredb {

std::string_view aggregate_kind_name(AggregateFunction f) noexcept {
    switch (f) {
        case AggregateFunction::Count: return "count";
        case AggregateFunction::Sum: return "sum";
        case AggregateFunction::Avg: return "avg";
        case AggregateFunction::Min: return "min";
        case AggregateFunction::Max: return "max";
        case AggregateFunction::DistinctCount: return "distinct_count";
        case AggregateFunction::Percentile: return "percentile";
    }
    return "count";
}

void put_f64(std::vector<uint8_t>& out, double v) { le::put(out, std::bit_cast<uint64_t>(v)); }

namespace {
Result<double, RecordError> get_f64(RecordReader& r) {
    auto s = r.get_fixed(8);
    if (!s) return std::unexpected(s.error());
    return std::bit_cast<double>(le::get<uint64_t>(*s, 0));
}
}  // namespace

Bytes AggregateRowPayload::encode() const {
    RecordWriter w;
    if (!group) {
        w.put_option_none();
    } else {
        w.put_option_some();
        w.put_variant(static_cast<uint32_t>(group->kind));
        if (group->kind != GroupKey::Kind::Seq) w.put_u64(group->origin);
        if (group->kind != GroupKey::Kind::Origin) w.put_u64(group->seq);
    }
    w.put_variant(static_cast<uint32_t>(value.kind));
    std::vector<uint8_t> out = w.take();
    switch (value.kind) {
        case AggregateFunction::Count:
        case AggregateFunction::DistinctCount: {
            RecordWriter c;
            c.put_u64(value.count);
            out.insert(out.end(), c.data().begin(), c.data().end());
            break;
        }
        case AggregateFunction::Sum: put_f64(out, value.value.value_or(0.0)); break;
        default:
            if (!value.value) {
                out.push_back(0);
            } else {
                out.push_back(1);
                put_f64(out, *value.value);
            }
    }
    return Bytes(std::move(out));
}

DbResult<AggregateRowPayload> AggregateRowPayload::decode(std::span<const uint8_t> bytes) {
    RecordReader r(bytes);
    AggregateRowPayload p;
    auto fail = [](const RecordError& e) {
        return std::unexpected(ZereDbError::executor(0, "decode AggregateRowPayload: " + e.to_string()));
    };
    auto tag = r.get_option_tag();
    if (!tag) return fail(tag.error());
    if (*tag) {
        auto kind = r.get_variant(3);
        if (!kind) return fail(kind.error());
        GroupKey g{static_cast<GroupKey::Kind>(*kind)};
        if (g.kind != GroupKey::Kind::Seq) {
            auto v = r.get_u64();
            if (!v) return fail(v.error());
            g.origin = *v;
        }
        if (g.kind != GroupKey::Kind::Origin) {
            auto v = r.get_u64();
            if (!v) return fail(v.error());
            g.seq = *v;
        }
        p.group = g;
    }
    auto kind = r.get_variant(7);
    if (!kind) return fail(kind.error());
    p.value.kind = static_cast<AggregateFunction>(*kind);
    switch (p.value.kind) {
        case AggregateFunction::Count:
        case AggregateFunction::DistinctCount: {
            auto v = r.get_u64();
            if (!v) return fail(v.error());
            p.value.count = *v;
            break;
        }
        case AggregateFunction::Sum: {
            auto v = get_f64(r);
            if (!v) return fail(v.error());
            p.value.value = *v;
            break;
        }
        default: {
            auto some = r.get_option_tag();
            if (!some) return fail(some.error());
            if (*some) {
                auto v = get_f64(r);
                if (!v) return fail(v.error());
                p.value.value = *v;
            }
        }
    }
    if (!r.at_end()) return fail(RecordError{RecordError::Kind::InvalidValue});
    return p;
}

GroupKey group_key_for(const ResultRow& row, const JoinKeyMode& mode) {
    switch (mode.kind) {
        case JoinKeyMode::Kind::Origin: return GroupKey{GroupKey::Kind::Origin, row.origin, 0};
        case JoinKeyMode::Kind::Seq: return GroupKey{GroupKey::Kind::Seq, 0, row.seq};
        case JoinKeyMode::Kind::OriginSeq: return GroupKey{GroupKey::Kind::OriginSeq, row.origin, row.seq};
        case JoinKeyMode::Kind::Field: break;
    }
    static thread_local std::string text;
    text = "internal error: group_by JoinKeyMode::Field(\"" + mode.field +
           "\") reached group_key_for; payload-keyed group_by is not supported";
    QEL_BUG(text.c_str());
}

namespace {

struct Accumulator {
    GroupKey key;
    uint64_t count = 0;
    double sum = 0.0;
    std::vector<double> values;
    std::set<std::string> texts;
};

bool reads_numeric(AggregateFunction fn) {
    return fn != AggregateFunction::Count && fn != AggregateFunction::DistinctCount;
}

AggregateValue value_of(AggregateFunction fn, Accumulator& acc, double p) {
    AggregateValue v{fn};
    switch (fn) {
        case AggregateFunction::Count: v.count = acc.count; break;
        case AggregateFunction::Sum: v.value = acc.sum; break;
        case AggregateFunction::Avg:
            if (acc.count) v.value = acc.sum / static_cast<double>(acc.count);
            break;
        case AggregateFunction::Min:
            if (!acc.values.empty()) v.value = *std::min_element(acc.values.begin(), acc.values.end());
            break;
        case AggregateFunction::Max:
            if (!acc.values.empty()) v.value = *std::max_element(acc.values.begin(), acc.values.end());
            break;
        case AggregateFunction::DistinctCount: v.count = acc.texts.size(); break;
        case AggregateFunction::Percentile: {
            if (acc.values.empty()) break;
            // IEEE total order: -0 before +0, NaNs by sign at the ends.
            auto total = [](double d) {
                int64_t b = std::bit_cast<int64_t>(d);
                return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
            };
            std::stable_sort(acc.values.begin(), acc.values.end(),
                             [&](double a, double b) { return total(a) < total(b); });
            double q = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
            const size_t n = acc.values.size();
            size_t idx = static_cast<size_t>(std::floor(q * static_cast<double>(n - 1)));
            if (idx >= n) idx = n - 1;
            v.value = acc.values[idx];
            break;
        }
    }
    return v;
}

}  // namespace

struct Aggregator::State {
    AggregateFunction fn;
    std::string field;
    double p;
    std::optional<JoinKeyMode> group_by;
    std::map<std::string, Accumulator> groups;
    Accumulator single;
    bool intrinsic = false;
    bool scan = false;
    std::string scan_name;
    row::MemberValue member;
    // Rows of one group usually come together: the last group is checked before the map.
    std::string last_key;
    Accumulator* last = nullptr;
    // Group keys and kept values, charged against the join memory limit as they are added.
    uint64_t used = 0;
};

Aggregator::Aggregator(AggregateFunction fn, std::string_view field, double p,
                       const std::optional<JoinKeyMode>& group_by)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.fn = fn;
    st.field = std::string(field);
    st.p = p;
    st.group_by = group_by;
    st.intrinsic = field == "seq" || field == "origin";
    // A plain top-level field is read by one scan of each payload; payloads the scan leaves
    // undecided (and dotted paths) go through the parsed document.
    st.scan = fn != AggregateFunction::Count && !st.intrinsic && row::plain_member_name(field);
    if (st.scan) st.scan_name = std::string(field);
}
Aggregator::Aggregator(Aggregator&&) noexcept = default;
Aggregator& Aggregator::operator=(Aggregator&&) noexcept = default;
Aggregator::~Aggregator() = default;

DbResult<void> Aggregator::add(const ResultRow& r, Budget& budget) {
    State& st = *state_;
    const AggregateFunction fn = st.fn;
    const std::string_view field = st.field;
    const bool intrinsic = st.intrinsic;
    const bool scan = st.scan;
    const std::string& scan_name = st.scan_name;
    row::MemberValue& member = st.member;
    auto& groups = st.groups;
    auto& single = st.single;
    auto& last = st.last;
    auto& last_key = st.last_key;
    const auto& group_by = st.group_by;
    std::optional<double> number;
    std::optional<std::string> text;
    if (fn != AggregateFunction::Count) {
        bool scanned = false;
        if (scan && row::scan_members(r.payload.as_string_view(), std::span(&scan_name, 1), std::span(&member, 1))) {
            using Kind = row::MemberValue::Kind;
            if (reads_numeric(fn)) {
                number = row::member_numeric(member);
                scanned = true;
            } else if (member.kind != Kind::Array && member.kind != Kind::Object) {
                // Scalars' canonical text; strings here hold no escapes and no control bytes.
                if (member.kind == Kind::String)
                    text = "\"" + std::string(member.text) + "\"";
                else if (member.kind == Kind::Null)
                    text = "null";
                else if (member.kind != Kind::Absent) {
                    std::string buf;
                    text = std::string(*row::member_pair_text(member, buf));
                }
                scanned = true;
            }
        }
        if (!scanned) {
            const row::ParsedPayload payload(intrinsic ? Bytes{} : r.payload);
            if (reads_numeric(fn))
                number = row::extract_numeric(r, payload, field);
            else
                text = row::canonical_string(r, payload, field);
        }
        if (!number && !text) {
            if (auto ok = budget.tick(); !ok) return std::unexpected(ok.error());
            return {};
        }
    }
    Accumulator* acc = &single;
    if (group_by) {
        auto key = row::key_bytes(r, nullptr, *group_by);
        if (last && *key == last_key) {
            acc = last;
        } else {
            auto [it, fresh] = groups.try_emplace(*key);
            if (fresh) {
                it->second.key = group_key_for(r, *group_by);
                st.used = saturating_add(st.used, saturating_add(2 * key->size(), kJoinRowOverheadBytes));
            }
            acc = last = &it->second;
            last_key = std::move(*key);
        }
    }
    switch (fn) {
        case AggregateFunction::Count: acc->count = saturating_add(acc->count, 1); break;
        case AggregateFunction::Sum:
        case AggregateFunction::Avg:
            acc->sum += *number;
            acc->count = saturating_add(acc->count, 1);
            break;
        case AggregateFunction::DistinctCount: {
            const uint64_t len = text->size();
            if (acc->texts.insert(std::move(*text)).second)
                st.used = saturating_add(st.used, saturating_add(len, kJoinRowOverheadBytes));
            break;
        }
        default: acc->values.push_back(*number); st.used = saturating_add(st.used, sizeof(double));
    }
    if (st.used > budget.limits().join_memory_bytes)
        return std::unexpected(ZereDbError::join_memory_exceeded(budget.limits().join_memory_bytes, "aggregate"));
    if (auto ok = budget.tick(); !ok) return std::unexpected(ok.error());
    return {};
}

DbResult<Rows> Aggregator::finish(Budget& budget) {
    State& st = *state_;
    const AggregateFunction fn = st.fn;
    Rows out;
    auto emit = [&](std::optional<GroupKey> key, Accumulator& acc) -> DbResult<void> {
        AggregateRowPayload payload{key, value_of(fn, acc, st.p)};
        out.push_back(ResultRow{0, 0, payload.encode()});
        return budget.row_out(out.size(), out.back().payload.size());
    };
    if (!st.group_by) {
        if (auto ok = emit(std::nullopt, st.single); !ok) return std::unexpected(ok.error());
    } else {
        for (auto& [k, acc] : st.groups)
            if (auto ok = emit(acc.key, acc); !ok) return std::unexpected(ok.error());
    }
    return out;
}

DbResult<Rows> aggregate_rows(Rows rows, AggregateFunction fn, std::string_view field, double p,
                              const std::optional<JoinKeyMode>& group_by, Budget& budget) {
    Aggregator agg(fn, field, p, group_by);
    for (const auto& r : rows)
        if (auto ok = agg.add(r, budget); !ok) return std::unexpected(ok.error());
    rows.clear();
    return agg.finish(budget);
}

}  // namespace qel::zeredb
