// The plain evaluators and the leaf tests they share with the traced one (predicate.hpp).
#include "zere/predicate/predicate.hpp"

#include "base/invariant.hpp"
#include "zere/predicate/numbers.hpp"

namespace qel::zere::predicate {

namespace {

// The record's axis tags that carry `key` and a value, scanned in list order until `test` passes.
template <class Test>
bool any_tag_value(const CapabilityRecord& record, const TagKey& key, Test&& test) {
    for (const Tag& t : record.tags) {
        if (t.kind() != Tag::Kind::AxisKeyValue || t.axis() != key.axis || t.key() != key.key) continue;
        if (test(t.value())) return true;
    }
    return false;
}

template <class Compare>
bool any_version(const CapabilityRecord& record, const TagKey& key, std::string_view wanted_text, Compare&& cmp) {
    const auto wanted = parse_semantic_version(wanted_text);
    if (!wanted) return false;  // no tag is looked at
    return any_tag_value(record, key, [&](std::string_view v) {
        const auto have = parse_semantic_version(v);
        return have && cmp(*have, *wanted);
    });
}

template <class Compare>
bool any_number(const CapabilityRecord& record, const TagKey& key, Compare&& cmp) {
    return any_tag_value(record, key, [&](std::string_view v) {
        const auto n = parse_number(v);
        return n && cmp(*n);  // NaN fails every comparison by itself
    });
}

const std::string* metadata_value(const CapabilityRecord& record, std::string_view key) {
    const auto it = record.metadata.find(key);
    return it == record.metadata.end() ? nullptr : &it->second;
}

bool evaluate_planned(const Predicate& p, const CapabilityRecord& record) {
    const Predicate* node = &p;
    bool invert = false;
    while (node->kind() == PredicateKind::Not) {
        invert = !invert;
        node = &node->inner();
    }
    bool result;
    if (node->is_leaf()) {
        result = Predicate::evaluate_leaf(*node, record);
    } else {
        const bool is_and = node->kind() == PredicateKind::And;
        const auto clauses = node->clauses();
        result = is_and;
        for (const uint32_t i : node->visit_order()) {
            if (evaluate_planned(clauses[i], record) != is_and) {
                result = !is_and;
                break;
            }
        }
    }
    return result != invert;
}

}  // namespace

bool Predicate::evaluate_leaf(const Predicate& p, const CapabilityRecord& record) noexcept {
    using namespace leaf;
    switch (p.kind()) {
        case PredicateKind::Exists: {
            const auto& key = std::get<Exists>(p.node_).key;
            for (const Tag& t : record.tags) {
                if (t.is_axis() && t.axis() == key.axis && t.key() == key.key) return true;
            }
            return false;
        }
        case PredicateKind::Equals: {
            const auto& l = std::get<Equals>(p.node_);
            return any_tag_value(record, l.key, [&](std::string_view v) { return v == l.value; });
        }
        case PredicateKind::NumericAtLeast: {
            const auto& l = std::get<NumericAtLeast>(p.node_);
            return any_number(record, l.key, [&](double n) { return n >= l.threshold; });
        }
        case PredicateKind::NumericAtMost: {
            const auto& l = std::get<NumericAtMost>(p.node_);
            return any_number(record, l.key, [&](double n) { return n <= l.threshold; });
        }
        case PredicateKind::NumericInRange: {
            const auto& l = std::get<NumericInRange>(p.node_);
            return any_number(record, l.key, [&](double n) { return l.min <= n && n <= l.max; });
        }
        case PredicateKind::SemverAtLeast: {
            const auto& l = std::get<SemverAtLeast>(p.node_);
            return any_version(record, l.key, l.version,
                               [](const auto& have, const auto& want) { return have >= want; });
        }
        case PredicateKind::SemverAtMost: {
            const auto& l = std::get<SemverAtMost>(p.node_);
            return any_version(record, l.key, l.version,
                               [](const auto& have, const auto& want) { return have <= want; });
        }
        case PredicateKind::SemverCompatible: {
            const auto& l = std::get<SemverCompatible>(p.node_);
            return any_version(record, l.key, l.version,
                               [](const auto& have, const auto& want) { return semver_compatible(want, have); });
        }
        case PredicateKind::StringPrefix: {
            const auto& l = std::get<StringPrefix>(p.node_);
            return any_tag_value(record, l.key, [&](std::string_view v) { return v.starts_with(l.prefix); });
        }
        case PredicateKind::StringMatches: {
            const auto& l = std::get<StringMatches>(p.node_);
            return any_tag_value(record, l.key,
                                 [&](std::string_view v) { return v.find(l.pattern) != std::string_view::npos; });
        }
        case PredicateKind::MetadataExists:
            return metadata_value(record, std::get<MetadataExists>(p.node_).key) != nullptr;
        case PredicateKind::MetadataEquals: {
            const auto& l = std::get<MetadataEquals>(p.node_);
            const auto* v = metadata_value(record, l.key);
            return v != nullptr && *v == l.value;
        }
        case PredicateKind::MetadataMatches: {
            const auto& l = std::get<MetadataMatches>(p.node_);
            const auto* v = metadata_value(record, l.key);
            return v != nullptr && v->find(l.pattern) != std::string::npos;
        }
        case PredicateKind::MetadataNumericAtLeast: {
            const auto& l = std::get<MetadataNumericAtLeast>(p.node_);
            const auto* v = metadata_value(record, l.key);
            if (v == nullptr) return false;
            const auto n = parse_number(*v);
            return n && *n >= l.threshold;
        }
        case PredicateKind::And:
        case PredicateKind::Or:
        case PredicateKind::Not: break;
    }
    QEL_BUG(
        "internal error: entered unreachable code: evaluate_leaf called with a composite Predicate; routing bug in "
        "evaluate / evaluate_unplanned");
}

bool Predicate::evaluate(const CapabilityRecord& record) const { return evaluate_planned(*this, record); }

bool Predicate::evaluate_unplanned(const CapabilityRecord& record) const noexcept {
    switch (kind()) {
        case PredicateKind::And:
            for (const auto& c : clauses()) {
                if (!c.evaluate_unplanned(record)) return false;
            }
            return true;
        case PredicateKind::Or:
            for (const auto& c : clauses()) {
                if (c.evaluate_unplanned(record)) return true;
            }
            return false;
        case PredicateKind::Not: return !inner().evaluate_unplanned(record);
        default: return evaluate_leaf(*this, record);
    }
}

}  // namespace qel::zere::predicate
