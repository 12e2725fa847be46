#include "zeredb/filter.hpp"

#include <algorithm>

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
                              std::is_same_v<T, leaf::MetadataMatches> ||
                              std::is_same_v<T, leaf::MetadataNumericAtLeast>) {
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

DbResult<Rows> filter_rows(Rows rows, const PredicateWire& wire, Budget& budget) {
    auto rebuilt = zere::predicate::from_wire(wire);
    if (!rebuilt) return std::unexpected(ZereDbError::planner("Filter predicate rebuild failed: " + rebuilt.error().to_string()));
    const Predicate& predicate = *rebuilt;
    const std::vector<std::string> keys = predicate_keys(predicate);
    // A payload may hold "origin" and "seq" keys of its own, so any named key needs it.
    const bool needs_payload = !keys.empty();
    Rows out;
    for (auto& r : rows) {
        bool keep;
        if (needs_payload) {
            const row::ParsedPayload payload(r.payload);
            keep = predicate.evaluate(row::tag_view_for(r, &payload, keys));
        } else {
            keep = predicate.evaluate(row::tag_view_for(r, nullptr, keys));
        }
        if (keep) {
            out.push_back(std::move(r));
            if (auto ok = budget.row_out(out.size(), 0, false); !ok) return std::unexpected(ok.error());
        } else if (auto ok = budget.tick(); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return out;
}

}  // namespace qel::zeredb
