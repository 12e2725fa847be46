#include "zeredb/window.hpp"

#include <algorithm>
#include <map>

#include "base/record_codec.hpp"
#include "base/saturating.hpp"
#include "zeredb/join.hpp"

namespace qel::zeredb {

Bytes WindowBoundary::encode() const {
    RecordWriter w;
    size_t total = 16;
    for (const auto& r : rows) total += r.payload.size() + 24;
    w.reserve(total);
    w.put_u64(start);
    w.put_u64(end);
    w.put_len(rows.size());
    for (const auto& r : rows) {
        w.put_u64(r.origin);
        w.put_u64(r.seq);
        w.put_bytes(r.payload.span());
    }
    return Bytes(w.take());
}

DbResult<WindowBoundary> WindowBoundary::decode(std::span<const uint8_t> bytes) {
    auto fail = [](const RecordError& e) {
        return std::unexpected(ZereDbError::executor(0, "decode WindowBoundary: " + e.to_string()));
    };
    RecordReader r(bytes);
    WindowBoundary b;
    auto start = r.get_u64();
    if (!start) return fail(start.error());
    auto end = r.get_u64();
    if (!end) return fail(end.error());
    auto n = r.get_len();
    if (!n) return fail(n.error());
    b.start = *start;
    b.end = *end;
    for (uint64_t i = 0; i < *n; ++i) {
        auto o = r.get_u64();
        if (!o) return fail(o.error());
        auto s = r.get_u64();
        if (!s) return fail(s.error());
        auto p = r.get_bytes_view();
        if (!p) return fail(p.error());
        b.rows.push_back(ResultRow{*o, *s, Bytes::copy_from(*p)});
    }
    if (!r.at_end()) return fail(RecordError{RecordError::Kind::InvalidValue});
    return b;
}

DbResult<Rows> window_rows(Rows rows, uint64_t size, Budget& budget) {
    if (size == 0) return std::unexpected(ZereDbError::planner("Window size must be >= 1"));
    std::map<uint64_t, Rows> buckets;
    for (auto& r : rows) {
        buckets[r.seq / size].push_back(std::move(r));
        if (auto ok = budget.tick(); !ok) return std::unexpected(ok.error());
    }
    rows.clear();
    Rows out;
    uint64_t used = 0;
    for (auto& [bucket, list] : buckets) {
        if (list.size() > 1)
            std::stable_sort(list.begin(), list.end(), [](const ResultRow& a, const ResultRow& b) {
                return a.seq != b.seq ? a.seq < b.seq : a.origin < b.origin;
            });
        const uint64_t start = bucket * size;
        WindowBoundary w{start, saturating_add(start, size), std::move(list)};
        out.push_back(ResultRow{0, start, w.encode()});
        // The windows hold their rows again: charged against the join memory limit as they are made.
        used = saturating_add(used, saturating_add(out.back().payload.size(), kMadeRowOverheadBytes));
        if (used > budget.limits().join_memory_bytes)
            return std::unexpected(ZereDbError::join_memory_exceeded(budget.limits().join_memory_bytes, "window"));
        if (auto ok = budget.row_out(out.size(), out.back().payload.size()); !ok) return std::unexpected(ok.error());
    }
    return out;
}

}  // namespace qel::zeredb
