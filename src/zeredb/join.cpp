#include "zeredb/join.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/record_codec.hpp"
#include "base/saturating.hpp"
#include "zeredb/row_fields.hpp"

namespace qel::zeredb {

namespace {
void put_side(RecordWriter& w, const ResultRow* r) {
    if (!r) {
        w.put_option_none();
        return;
    }
    w.put_option_some();
    w.put_u64(r->origin);
    w.put_u64(r->seq);
    w.put_bytes(r->payload.span());
}
}  // namespace

ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right) {
    RecordWriter w;
    w.reserve((left ? left->payload.size() + 21 : 1) + (right ? right->payload.size() + 21 : 1));
    put_side(w, left);
    put_side(w, right);
    return ResultRow{0, 0, Bytes(w.take())};
}

Bytes JoinedRowPayload::encode() const {
    return encode_joined_row(left ? &*left : nullptr, right ? &*right : nullptr).payload;
}

DbResult<JoinedRowPayload> JoinedRowPayload::decode(std::span<const uint8_t> bytes) {
    auto fail = [](const RecordError& e) {
        return std::unexpected(ZereDbError::executor(0, "decode JoinedRowPayload: " + e.to_string()));
    };
    RecordReader r(bytes);
    JoinedRowPayload out;
    for (auto* side : {&out.left, &out.right}) {
        auto tag = r.get_option_tag();
        if (!tag) return fail(tag.error());
        if (!*tag) continue;
        auto o = r.get_u64();
        if (!o) return fail(o.error());
        auto s = r.get_u64();
        if (!s) return fail(s.error());
        auto p = r.get_bytes_view();
        if (!p) return fail(p.error());
        *side = ResultRow{*o, *s, Bytes::copy_from(*p)};
    }
    if (!r.at_end()) return fail(RecordError{RecordError::Kind::InvalidValue});
    return out;
}

namespace {

std::vector<std::optional<std::string>> keys_of(const Rows& rows, const JoinKeyMode& mode, Budget& budget,
                                                DbResult<void>& status) {
    std::vector<std::optional<std::string>> keys;
    keys.reserve(rows.size());
    const bool payload = row::key_needs_payload(mode);
    for (const auto& r : rows) {
        if (payload) {
            const row::ParsedPayload p(r.payload);
            keys.push_back(row::key_bytes(r, &p, mode));
        } else {
            keys.push_back(row::key_bytes(r, nullptr, mode));
        }
        if (status = budget.tick(); !status) break;
    }
    return keys;
}

uint64_t row_cost(const std::string& key, const ResultRow& r) {
    return saturating_add(saturating_add(key.size(), r.payload.size()), kJoinRowOverheadBytes);
}

// Build rows grouped by key, groups in the order of their first row.
struct JoinTable {
    struct Group {
        std::vector<size_t> rows;  // indexes into the build list
    };
    boost::unordered_flat_map<std::string_view, size_t> index;
    std::vector<Group> groups;
    std::vector<bool> matched;  // per build row

    const Group* find(const std::string& key) const {
        auto it = index.find(std::string_view(key));
        return it == index.end() ? nullptr : &groups[it->second];
    }
};

DbResult<JoinTable> build_join_table(const Rows& build, const std::vector<std::optional<std::string>>& keys,
                                     uint64_t threshold) {
    JoinTable t;
    t.matched.assign(build.size(), false);
    uint64_t total = 0;
    for (size_t i = 0; i < build.size(); ++i) {
        if (!keys[i]) continue;
        total = saturating_add(total, row_cost(*keys[i], build[i]));
        if (total > threshold) return std::unexpected(ZereDbError::join_memory_exceeded(threshold, "broadcast-hash"));
        auto [it, fresh] = t.index.try_emplace(std::string_view(*keys[i]), t.groups.size());
        if (fresh) t.groups.emplace_back();
        t.groups[it->second].rows.push_back(i);
    }
    return t;
}

// The joined rows, charged against the join memory limit as they are made: a join whose output
// outgrows the limit stops there, not at the row or scan limits far above it.
class Emitter {
public:
    Emitter(Budget& budget, const char* strategy) : budget_(budget), strategy_(strategy) {}
    DbResult<void> operator()(const ResultRow* l, const ResultRow* r) {
        out.push_back(encode_joined_row(l, r));
        used_ = saturating_add(used_, saturating_add(out.back().payload.size(), kMadeRowOverheadBytes));
        if (used_ > budget_.limits().join_memory_bytes)
            return std::unexpected(ZereDbError::join_memory_exceeded(budget_.limits().join_memory_bytes, strategy_));
        return budget_.row_out(out.size(), out.back().payload.size());
    }
    Rows out;

private:
    Budget& budget_;
    const char* strategy_;
    uint64_t used_ = 0;
};

#define QEL_TRY(expr)                                                                               \
    do {                                                                                            \
        if (auto qel_try_ = (expr); !qel_try_) return std::unexpected(std::move(qel_try_.error())); \
    } while (0)

DbResult<Rows> hash_join(const Rows& build, const Rows& probe, const JoinKeyMode& mode, bool keep, bool build_is_right,
                         Budget& budget) {
    DbResult<void> status;
    auto bkeys = keys_of(build, mode, budget, status);
    QEL_TRY(status);
    auto table = build_join_table(build, bkeys, budget.limits().join_memory_bytes);
    if (!table) return std::unexpected(table.error());
    auto pkeys = keys_of(probe, mode, budget, status);
    QEL_TRY(status);
    Emitter emit(budget, "broadcast-hash");
    for (size_t i = 0; i < probe.size(); ++i) {
        if (!pkeys[i]) continue;
        const auto* group = table->find(*pkeys[i]);
        if (!group) continue;
        for (size_t b : group->rows) {
            table->matched[b] = true;
            if (build_is_right)
                QEL_TRY(emit(&probe[i], &build[b]));
            else
                QEL_TRY(emit(&build[b], &probe[i]));
        }
    }
    if (keep) {
        auto lone = [&](size_t b) { return build_is_right ? emit(nullptr, &build[b]) : emit(&build[b], nullptr); };
        for (const auto& g : table->groups)
            for (size_t b : g.rows)
                if (!table->matched[b]) QEL_TRY(lone(b));
        for (size_t b = 0; b < build.size(); ++b)
            if (!bkeys[b]) QEL_TRY(lone(b));
    }
    return std::move(emit.out);
}

DbResult<Rows> hash_join_full(const Rows& left, const Rows& right, const JoinKeyMode& mode, Budget& budget) {
    DbResult<void> status;
    auto rkeys = keys_of(right, mode, budget, status);
    QEL_TRY(status);
    auto table = build_join_table(right, rkeys, budget.limits().join_memory_bytes);
    if (!table) return std::unexpected(table.error());
    auto lkeys = keys_of(left, mode, budget, status);
    QEL_TRY(status);
    Emitter emit(budget, "broadcast-hash");
    for (size_t i = 0; i < left.size(); ++i) {
        const auto* group = lkeys[i] ? table->find(*lkeys[i]) : nullptr;
        if (!group) {
            QEL_TRY(emit(&left[i], nullptr));
            continue;
        }
        for (size_t b : group->rows) {
            table->matched[b] = true;
            QEL_TRY(emit(&left[i], &right[b]));
        }
    }
    for (const auto& g : table->groups)
        for (size_t b : g.rows)
            if (!table->matched[b]) QEL_TRY(emit(nullptr, &right[b]));
    // A full outer join preserves the right side, so right rows without a key are emitted as well.
    for (size_t b = 0; b < right.size(); ++b)
        if (!rkeys[b]) QEL_TRY(emit(nullptr, &right[b]));
    return std::move(emit.out);
}

DbResult<Rows> sort_merge_join(const Rows& left, const Rows& right, const JoinKeyMode& mode, JoinKind kind,
                               Budget& budget) {
    DbResult<void> status;
    auto lkeys = keys_of(left, mode, budget, status);
    QEL_TRY(status);
    auto rkeys = keys_of(right, mode, budget, status);
    QEL_TRY(status);
    const uint64_t threshold = budget.limits().join_memory_bytes;
    uint64_t total = 0;
    auto sorted = [&](const Rows& rows, const std::vector<std::optional<std::string>>& keys,
                      std::vector<size_t>& unkeyed) -> DbResult<std::vector<size_t>> {
        std::vector<size_t> idx;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!keys[i]) {
                unkeyed.push_back(i);
                continue;
            }
            total = saturating_add(total, row_cost(*keys[i], rows[i]));
            if (total > threshold) return std::unexpected(ZereDbError::join_memory_exceeded(threshold, "sort-merge"));
            idx.push_back(i);
        }
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return *keys[a] < *keys[b]; });
        return idx;
    };
    std::vector<size_t> lun, run;
    auto ls = sorted(left, lkeys, lun);
    if (!ls) return std::unexpected(ls.error());
    auto rs = sorted(right, rkeys, run);
    if (!rs) return std::unexpected(rs.error());
    const bool keep_left = kind == JoinKind::LeftOuter || kind == JoinKind::FullOuter;
    const bool keep_right = kind == JoinKind::RightOuter || kind == JoinKind::FullOuter;
    Emitter emit(budget, "sort-merge");
    size_t i = 0, j = 0;
    while (i < ls->size() && j < rs->size()) {
        const std::string& lk = *lkeys[(*ls)[i]];
        const std::string& rk = *rkeys[(*rs)[j]];
        if (lk < rk) {
            if (keep_left) QEL_TRY(emit(&left[(*ls)[i]], nullptr));
            ++i;
        } else if (rk < lk) {
            if (keep_right) QEL_TRY(emit(nullptr, &right[(*rs)[j]]));
            ++j;
        } else {
            size_t ie = i, je = j;
            while (ie < ls->size() && *lkeys[(*ls)[ie]] == lk) ++ie;
            while (je < rs->size() && *rkeys[(*rs)[je]] == rk) ++je;
            for (size_t a = i; a < ie; ++a)
                for (size_t b = j; b < je; ++b) QEL_TRY(emit(&left[(*ls)[a]], &right[(*rs)[b]]));
            i = ie;
            j = je;
        }
    }
    if (keep_left) {
        for (; i < ls->size(); ++i) QEL_TRY(emit(&left[(*ls)[i]], nullptr));
        for (size_t a : lun) QEL_TRY(emit(&left[a], nullptr));
    }
    if (keep_right) {
        for (; j < rs->size(); ++j) QEL_TRY(emit(nullptr, &right[(*rs)[j]]));
        for (size_t b : run) QEL_TRY(emit(nullptr, &right[b]));
    }
    return std::move(emit.out);
}

}  // namespace

DbResult<Rows> join_rows(Rows left, Rows right, const JoinKeyMode& key, JoinKind kind, JoinStrategy strategy,
                         Budget& budget) {
    if (strategy == JoinStrategy::SortMerge) return sort_merge_join(left, right, key, kind, budget);
    switch (kind) {
        case JoinKind::Inner: return hash_join(left, right, key, false, false, budget);
        case JoinKind::LeftOuter: return hash_join(left, right, key, true, false, budget);
        case JoinKind::RightOuter: return hash_join(right, left, key, true, true, budget);
        case JoinKind::FullOuter: return hash_join_full(left, right, key, budget);
    }
    return Rows{};
}

}  // namespace qel::zeredb
