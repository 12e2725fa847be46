#include "zeredb/filter.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "zere/predicate/numbers.hpp"
#include "zeredb/row_fields.hpp"

namespace qel::zeredb {

using zere::capability::TagAxis;
using zere::predicate::Predicate;

std::vector<std::string> predicate_keys(const Predicate& p) {
    namespace leaf = zere::predicate::leaf;
    std::vector<std::string> keys;
    std::vector<const Predicate*> stack{&p};
    while (!stack.empty()) {
        const Predicate* cur = stack.back();
        stack.pop_back();
        if (!cur->is_leaf()) {
            if (cur->kind() == zere::predicate::PredicateKind::Not)
                stack.push_back(&cur->inner());
            else
                for (const auto& c : cur->clauses()) stack.push_back(&c);
            continue;
        }
        std::visit(
            [&](const auto& l) {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, leaf::MetadataExists> || std::is_same_v<T, leaf::MetadataEquals> ||
                          std::is_same_v<T, leaf::MetadataMatches> || std::is_same_v<T, leaf::MetadataNumericAtLeast>) {
                keys.push_back(l.key);
            } else if constexpr (zere::predicate::PredicateLeaf<T>) {
                if (l.key.axis == TagAxis::Dataforts) keys.push_back(l.key.key);
            }
            },
            cur->node());
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

namespace {

namespace leaf = zere::predicate::leaf;
using row::MemberValue;
using zere::predicate::PredicateKind;

// The pairs of one named key in a row's tag view: the intrinsic value ("origin", "seq") and the
// payload member's, in view order. Tag leaves match any of them; the metadata entry is the last.
struct Slot {
    std::string_view values[2];
    uint8_t count = 0;
    const std::string_view* metadata() const noexcept { return count ? &values[count - 1] : nullptr; }
};

// The predicate with each leaf's key resolved to its slot once, evaluated against the slots a row's
// single scan fills. Leaf semantics are those of the tag view (every pair a Dataforts tag and a
// metadata entry), so the result equals evaluating over the view.
struct CompiledPredicate {
    const Predicate* node = nullptr;
    int slot = -1;  // -1: a tag leaf on another axis, which no row can match
    std::vector<CompiledPredicate> kids;

    static CompiledPredicate compile(const Predicate& p, const std::vector<std::string>& keys) {
        CompiledPredicate c;
        c.node = &p;
        if (!p.is_leaf()) {
            if (p.kind() == PredicateKind::Not)
                c.kids.push_back(compile(p.inner(), keys));
            else
                for (const auto& k : p.clauses()) c.kids.push_back(compile(k, keys));
            return c;
        }
        std::visit(
            [&](const auto& l) {
            using T = std::decay_t<decltype(l)>;
            const std::string* key = nullptr;
            if constexpr (std::is_same_v<T, leaf::MetadataExists> || std::is_same_v<T, leaf::MetadataEquals> ||
                          std::is_same_v<T, leaf::MetadataMatches> || std::is_same_v<T, leaf::MetadataNumericAtLeast>) {
                key = &l.key;
            } else if constexpr (zere::predicate::PredicateLeaf<T>) {
                if (l.key.axis == TagAxis::Dataforts) key = &l.key.key;
            }
            if (key) c.slot = static_cast<int>(std::lower_bound(keys.begin(), keys.end(), *key) - keys.begin());
            },
            p.node());
        return c;
    }

    template <class Test>
    static bool any(const Slot* s, Test&& test) {
        if (!s) return false;
        for (uint8_t i = 0; i < s->count; ++i)
            if (test(s->values[i])) return true;
        return false;
    }

    template <class Compare>
    static bool any_number(const Slot* s, Compare&& cmp) {
        return any(s, [&](std::string_view v) {
            const auto n = zere::predicate::parse_number(v);
            return n && cmp(*n);
        });
    }

    template <class Compare>
    static bool any_version(const Slot* s, const std::string& wanted_text, Compare&& cmp) {
        const auto wanted = zere::predicate::parse_semantic_version(wanted_text);
        if (!wanted) return false;
        return any(s, [&](std::string_view v) {
            const auto have = zere::predicate::parse_semantic_version(v);
            return have && cmp(*have, *wanted);
        });
    }

    bool evaluate(const Slot* slots) const {
        switch (node->kind()) {
            case PredicateKind::And:
                for (const auto& k : kids)
                    if (!k.evaluate(slots)) return false;
                return true;
            case PredicateKind::Or:
                for (const auto& k : kids)
                    if (k.evaluate(slots)) return true;
                return false;
            case PredicateKind::Not: return !kids[0].evaluate(slots);
            default: break;
        }
        const Slot* s = slot < 0 ? nullptr : &slots[slot];
        const std::string_view* meta = s ? s->metadata() : nullptr;
        return std::visit(
            [&](const auto& l) -> bool {
                using T = std::decay_t<decltype(l)>;
                using namespace zere::predicate;
                if constexpr (std::is_same_v<T, leaf::Exists>) {
                    return s && s->count > 0;
                } else if constexpr (std::is_same_v<T, leaf::Equals>) {
                    return any(s, [&](std::string_view v) { return v == l.value; });
                } else if constexpr (std::is_same_v<T, leaf::NumericAtLeast>) {
                    return any_number(s, [&](double n) { return n >= l.threshold; });
                } else if constexpr (std::is_same_v<T, leaf::NumericAtMost>) {
                    return any_number(s, [&](double n) { return n <= l.threshold; });
                } else if constexpr (std::is_same_v<T, leaf::NumericInRange>) {
                    return any_number(s, [&](double n) { return l.min <= n && n <= l.max; });
                } else if constexpr (std::is_same_v<T, leaf::SemverAtLeast>) {
                    return any_version(s, l.version, [](const auto& have, const auto& want) { return have >= want; });
                } else if constexpr (std::is_same_v<T, leaf::SemverAtMost>) {
                    return any_version(s, l.version, [](const auto& have, const auto& want) { return have <= want; });
                } else if constexpr (std::is_same_v<T, leaf::SemverCompatible>) {
                    return any_version(
                        s, l.version, [](const auto& have, const auto& want) { return semver_compatible(want, have); });
                } else if constexpr (std::is_same_v<T, leaf::StringPrefix>) {
                    return any(s, [&](std::string_view v) { return v.starts_with(l.prefix); });
                } else if constexpr (std::is_same_v<T, leaf::StringMatches>) {
                    return any(s, [&](std::string_view v) { return v.find(l.pattern) != std::string_view::npos; });
                } else if constexpr (std::is_same_v<T, leaf::MetadataExists>) {
                    return meta != nullptr;
                } else if constexpr (std::is_same_v<T, leaf::MetadataEquals>) {
                    return meta && *meta == l.value;
                } else if constexpr (std::is_same_v<T, leaf::MetadataMatches>) {
                    return meta && meta->find(l.pattern) != std::string_view::npos;
                } else if constexpr (std::is_same_v<T, leaf::MetadataNumericAtLeast>) {
                    if (!meta) return false;
                    const auto n = parse_number(*meta);
                    return n && *n >= l.threshold;
                } else {
                    return false;
                }
            },
            node->node());
    }
};

}  // namespace

struct RowFilter::State {
    Predicate predicate;
    std::vector<std::string> keys;
    bool needs_payload = false;
    std::optional<CompiledPredicate> compiled;
    int origin_at = -1;
    int seq_at = -1;
    std::vector<MemberValue> members;
    std::vector<Slot> slots;
    std::vector<std::string> texts;  // float texts made for a row
    char origin_buf[16];
    char seq_buf[24];

    explicit State(Predicate p) : predicate(std::move(p)) {}
};

RowFilter::RowFilter(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowFilter::RowFilter(RowFilter&&) noexcept = default;
RowFilter& RowFilter::operator=(RowFilter&&) noexcept = default;
RowFilter::~RowFilter() = default;

DbResult<RowFilter> RowFilter::create(const PredicateWire& wire) {
    auto rebuilt = zere::predicate::from_wire(wire);
    if (!rebuilt)
        return std::unexpected(ZereDbError::planner("Filter predicate rebuild failed: " + rebuilt.error().to_string()));
    auto st = std::make_unique<State>(std::move(*rebuilt));
    st->keys = predicate_keys(st->predicate);
    const auto& keys = st->keys;
    // A payload may hold "origin" and "seq" keys of its own, so any named key needs it.
    st->needs_payload = !keys.empty();
    // When every named key is a plain top-level member, each row is decided from one scan of its
    // payload into per-key slots; payloads the scan leaves undecided take the tag view.
    if (st->needs_payload &&
        std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return row::plain_member_name(k); }))
        st->compiled = CompiledPredicate::compile(st->predicate, keys);
    const auto at = [&](const char* name) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), name);
        return it != keys.end() && *it == name ? static_cast<int>(it - keys.begin()) : -1;
    };
    st->origin_at = at("origin");
    st->seq_at = at("seq");
    st->members.resize(keys.size());
    st->slots.resize(keys.size());
    st->texts.resize(keys.size());
    return RowFilter(std::move(st));
}

bool RowFilter::keep(const ResultRow& r) {
    State& st = *state_;
    const auto& keys = st.keys;
    if (st.compiled && row::scan_members(r.payload.as_string_view(), keys, st.members)) {
        auto& slots = st.slots;
        for (auto& s : slots) s.count = 0;
        if (st.origin_at >= 0) {
            uint64_t o = r.origin;
            for (int i = 15; i >= 0; --i, o >>= 4) st.origin_buf[i] = "0123456789abcdef"[o & 0xF];
            Slot& s = slots[static_cast<size_t>(st.origin_at)];
            s.values[s.count++] = std::string_view(st.origin_buf, 16);
        }
        if (st.seq_at >= 0) {
            const auto end = std::to_chars(st.seq_buf, st.seq_buf + sizeof st.seq_buf, r.seq).ptr;
            Slot& s = slots[static_cast<size_t>(st.seq_at)];
            s.values[s.count++] = std::string_view(st.seq_buf, static_cast<size_t>(end - st.seq_buf));
        }
        for (size_t i = 0; i < keys.size(); ++i)
            if (auto t = row::member_pair_text(st.members[i], st.texts[i])) slots[i].values[slots[i].count++] = *t;
        return st.compiled->evaluate(slots.data());
    }
    if (st.needs_payload) {
        const row::ParsedPayload payload(r.payload);
        return st.predicate.evaluate(row::tag_view_for(r, &payload, keys));
    }
    return st.predicate.evaluate(row::tag_view_for(r, nullptr, keys));
}

DbResult<Rows> filter_rows(Rows rows, const PredicateWire& wire, Budget& budget) {
    auto filter = RowFilter::create(wire);
    if (!filter) return std::unexpected(filter.error());
    // Kept rows are moved down in place: the step allocates no output of its own.
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (filter->keep(rows[i])) {
            if (kept != i) rows[kept] = std::move(rows[i]);
            ++kept;
            if (auto ok = budget.row_out(kept, 0, false); !ok) return std::unexpected(ok.error());
        } else if (auto ok = budget.tick(); !ok) {
            return std::unexpected(ok.error());
        }
    }
    rows.resize(kept);
    return rows;
}

}  // namespace qel::zeredb
