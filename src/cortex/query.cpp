#include "cortex/query.hpp"

#include <algorithm>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace qel::cortex {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// One case map per thread: a UCaseMap is not to be shared between threads while in use.
UCaseMap* root_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
        if (U_FAILURE(status)) m.reset();
        return m;
    }();
    return map.get();
}

bool all_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `needle` (already lower-case ASCII) occurs in `text` with A-Z of the text folded.
bool contains_ascii_folded(std::string_view text, std::string_view needle) noexcept {
    if (needle.size() > text.size()) return false;
    const size_t last = text.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        size_t j = 0;
        while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

bool within(uint64_t v, const std::optional<uint64_t>& after, const std::optional<uint64_t>& before) noexcept {
    return (!after || v >= *after) && (!before || v <= *before);
}

bool has_tag(const std::vector<std::string>& tags, const std::string& t) {
    return std::find(tags.begin(), tags.end(), t) != tags.end();
}

bool is_desc(OrderBy o) noexcept {
    return o == OrderBy::IdDesc || o == OrderBy::CreatedDesc || o == OrderBy::UpdatedDesc;
}

// Sorts the kept items' pointers stably by the ordering's key (cheap swaps however large the items),
// then cuts to the limit. Without an ordering the pointers stay in map order. `record` maps a
// pointer to the record holding the keys.
template <class V, class P, class Record>
void order_and_limit(std::vector<P>& out, const std::optional<OrderBy>& order_by, const std::optional<uint64_t>& limit,
                     Record record) {
    if (order_by) {
        uint64_t V::*key = &V::id;
        switch (*order_by) {
            case OrderBy::IdAsc:
            case OrderBy::IdDesc: key = &V::id; break;
            case OrderBy::CreatedAsc:
            case OrderBy::CreatedDesc: key = &V::created_ns; break;
            case OrderBy::UpdatedAsc:
            case OrderBy::UpdatedDesc: key = &V::updated_ns; break;
        }
        if (is_desc(*order_by)) {
            std::stable_sort(out.begin(), out.end(), [&](P a, P b) { return record(a).*key > record(b).*key; });
        } else {
            std::stable_sort(out.begin(), out.end(), [&](P a, P b) { return record(a).*key < record(b).*key; });
        }
    }
    if (limit && out.size() > *limit) out.resize(static_cast<size_t>(*limit));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    if (text.empty()) return {};
    UCaseMap* map = root_case_map();
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; map && attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                               static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // No case map: ASCII folding is still right for ASCII text.
    std::string ascii(text);
    for (char& c : ascii) c = ascii_lower(c);
    return ascii;
}

TextNeedle::TextNeedle(std::string_view needle) : lowered_(unicode_lower(needle)), ascii_(all_ascii(lowered_)) {}

bool TextNeedle::matches(std::string_view text) const {
    if (lowered_.empty()) return true;
    if (ascii_) return contains_ascii_folded(text, lowered_);
    return unicode_lower(text).find(lowered_) != std::string::npos;
}

std::string_view order_by_name(OrderBy o) noexcept {
    switch (o) {
        case OrderBy::IdAsc: return "id_asc";
        case OrderBy::IdDesc: return "id_desc";
        case OrderBy::CreatedAsc: return "created_asc";
        case OrderBy::CreatedDesc: return "created_desc";
        case OrderBy::UpdatedAsc: return "updated_asc";
        case OrderBy::UpdatedDesc: return "updated_desc";
    }
    return "id_asc";
}

std::optional<OrderBy> parse_order_by(std::string_view name) noexcept {
    for (uint8_t i = 0; i < 6; ++i) {
        const auto o = static_cast<OrderBy>(i);
        if (order_by_name(o) == name) return o;
    }
    return std::nullopt;
}

bool matches(const TasksQuery& q, const Task& t) {
    if (q.status && t.status != *q.status) return false;
    if (!within(t.created_ns, q.created_after_ns, q.created_before_ns)) return false;
    if (!within(t.updated_ns, q.updated_after_ns, q.updated_before_ns)) return false;
    if (q.title_contains && !q.title_contains->matches(t.title)) return false;
    return true;
}

bool matches(const MemoriesQuery& q, const Memory& m) {
    if (q.source && m.source != *q.source) return false;
    if (q.content_contains && !q.content_contains->matches(m.content)) return false;
    if (q.tag && !has_tag(m.tags, *q.tag)) return false;
    if (!q.any_tag.empty() &&
        std::none_of(q.any_tag.begin(), q.any_tag.end(), [&](const std::string& t) { return has_tag(m.tags, t); }))
        return false;
    if (!std::all_of(q.all_tags.begin(), q.all_tags.end(), [&](const std::string& t) { return has_tag(m.tags, t); }))
        return false;
    if (q.pinned && m.pinned != *q.pinned) return false;
    if (!within(m.created_ns, q.created_after_ns, q.created_before_ns)) return false;
    if (!within(m.updated_ns, q.updated_after_ns, q.updated_before_ns)) return false;
    return true;
}

std::vector<Task> evaluate(const TasksQuery& q, const TasksState& s) {
    std::vector<const Task*> kept;
    for (const auto& [id, t] : s.tasks) {
        if (matches(q, t)) kept.push_back(&t);
    }
    order_and_limit<Task>(kept, q.order_by, q.limit, [](const Task* t) -> const Task& { return *t; });
    std::vector<Task> out;
    out.reserve(kept.size());
    for (const Task* t : kept) out.push_back(*t);
    return out;
}

std::vector<MemoryRef> evaluate(const MemoriesQuery& q, const MemoriesState& s) {
    std::vector<const MemoryRef*> kept;
    for (const auto& [id, m] : s.memories) {
        if (matches(q, *m)) kept.push_back(&m);
    }
    order_and_limit<Memory>(kept, q.order_by, q.limit, [](const MemoryRef* m) -> const Memory& { return **m; });
    std::vector<MemoryRef> out;
    out.reserve(kept.size());
    for (const MemoryRef* m : kept) out.push_back(*m);
    return out;
}

bool same_results(const std::vector<Task>& a, const std::vector<Task>& b) { return a == b; }

bool same_results(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && *a[i] != *b[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// WatchResult

namespace {

const Task& record_of(const Task& t) noexcept { return t; }
const Memory& record_of(const MemoryRef& m) noexcept { return *m; }

const Task* lookup(const TasksState& s, uint64_t id) {
    auto it = s.tasks.find(id);
    return it == s.tasks.end() ? nullptr : &it->second;
}
const MemoryRef* lookup(const MemoriesState& s, uint64_t id) {
    auto it = s.memories.find(id);
    return it == s.memories.end() ? nullptr : &it->second;
}

bool same_item(const Task& a, const Task& b) { return a == b; }
bool same_item(const MemoryRef& a, const MemoryRef& b) { return a == b || *a == *b; }

template <class V>
uint64_t order_key(OrderBy o, const V& r) noexcept {
    switch (o) {
        case OrderBy::IdAsc:
        case OrderBy::IdDesc: return r.id;
        case OrderBy::CreatedAsc:
        case OrderBy::CreatedDesc: return r.created_ns;
        case OrderBy::UpdatedAsc:
        case OrderBy::UpdatedDesc: return r.updated_ns;
    }
    return r.id;
}

bool by_id(OrderBy o) noexcept { return o == OrderBy::IdAsc || o == OrderBy::IdDesc; }

// The watch order: the query's key, ascending or descending, then the id ascending.
template <class V>
bool goes_before(OrderBy o, const V& a, const V& b) noexcept {
    const uint64_t ka = order_key(o, a);
    const uint64_t kb = order_key(o, b);
    if (ka != kb) return is_desc(o) ? ka > kb : ka < kb;
    return a.id < b.id;
}

template <class Item>
auto find_in(std::vector<Item>& list, OrderBy o, uint64_t id) {
    if (by_id(o)) {
        auto it = std::lower_bound(list.begin(), list.end(), id, [o](const Item& item, uint64_t key) {
            return is_desc(o) ? record_of(item).id > key : record_of(item).id < key;
        });
        return it != list.end() && record_of(*it).id == id ? it : list.end();
    }
    return std::find_if(list.begin(), list.end(), [id](const Item& item) { return record_of(item).id == id; });
}

}  // namespace

template <class Item>
WatchResult<Item>::WatchResult(Query q) : q_(std::move(q)) {
    if (!q_.order_by) q_.order_by = OrderBy::IdAsc;
}

template <class Item>
bool WatchResult<Item>::reset(const State& s) {
    using V = std::decay_t<decltype(record_of(std::declval<const Item&>()))>;
    const OrderBy o = *q_.order_by;
    struct Kept {
        uint64_t key;
        uint64_t id;
        const Item* item;
    };
    std::vector<Kept> kept;
    auto visit = [&](const Item& item) {
        const V& r = record_of(item);
        if (matches(q_, r)) kept.push_back(Kept{order_key(o, r), r.id, &item});
    };
    if constexpr (std::is_same_v<Item, Task>) {
        for (const auto& [id, t] : s.tasks) visit(t);
    } else {
        for (const auto& [id, m] : s.memories) visit(m);
    }
    // The keys sit beside the pointers: the sort reads no record.
    const bool desc = is_desc(o);
    std::sort(kept.begin(), kept.end(), [desc](const Kept& a, const Kept& b) {
        if (a.key != b.key) return desc ? a.key > b.key : a.key < b.key;
        return a.id < b.id;
    });
    cut_ = q_.limit && kept.size() > *q_.limit;
    if (cut_) kept.resize(static_cast<std::size_t>(*q_.limit));
    // Compared before anything is copied: an unchanged result costs no copy.
    bool same = kept.size() == list_.size();
    for (std::size_t i = 0; same && i < kept.size(); ++i) same = same_item(*kept[i].item, list_[i]);
    if (same) return false;
    std::vector<Item> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) out.push_back(*k.item);
    list_ = std::move(out);
    return true;
}

template <class Item>
bool WatchResult<Item>::update(const State& s, std::vector<uint64_t>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const OrderBy o = *q_.order_by;
    // Without the id order a record is found by a scan of the list: only a few of those.
    if (keys.size() > (by_id(o) ? kMaxPatchKeys : kMaxPatchKeys / 4)) return reset(s);

    struct Change {
        uint64_t id;
        const Item* now;  // the record as it matches now, or null
    };
    std::vector<Change> changes;
    bool leaves = false;
    for (uint64_t id : keys) {
        const Item* now = lookup(s, id);
        if (now && !matches(q_, record_of(*now))) now = nullptr;
        auto old = find_in(list_, o, id);
        const bool had = old != list_.end();
        if (!had && !now) continue;
        if (had && now && same_item(*old, *now)) continue;
        if (had) leaves = true;
        changes.push_back(Change{id, now});
    }
    if (changes.empty()) return false;
    // A record leaving a cut list makes room for one that is not in it.
    if (leaves && cut_) return reset(s);

    bool changed = false;
    for (const Change& c : changes) {
        if (auto old = find_in(list_, o, c.id); old != list_.end()) {
            // A record that keeps its place (a rename in id order, say) is replaced where it stands,
            // which is where the erase and the insert below would put it, without shifting the list
            // twice.
            if (c.now) {
                const auto& r = record_of(*c.now);
                const bool after_prev = old == list_.begin() || goes_before(o, record_of(*std::prev(old)), r);
                const bool before_next = std::next(old) == list_.end() || goes_before(o, r, record_of(*std::next(old)));
                if (after_prev && before_next) {
                    *old = *c.now;
                    changed = true;
                    continue;
                }
            }
            list_.erase(old);
            changed = true;
        }
        if (!c.now) continue;
        const auto& r = record_of(*c.now);
        auto at = std::lower_bound(list_.begin(), list_.end(), r,
                                   [o](const Item& item, const auto& v) { return goes_before(o, record_of(item), v); });
        if (q_.limit && static_cast<uint64_t>(at - list_.begin()) >= *q_.limit) {
            cut_ = true;  // it falls past the limit
            continue;
        }
        list_.insert(at, *c.now);
        changed = true;
    }
    if (q_.limit && list_.size() > *q_.limit) {
        list_.resize(static_cast<std::size_t>(*q_.limit));
        cut_ = true;
    }
    return changed;
}

template class WatchResult<Task>;
template class WatchResult<MemoryRef>;

}  // namespace qel::cortex
