#include "zere/folds/aggregate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/random.hpp"
#include "base/saturating.hpp"
#include "base/siphash.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::folds {

// File-local names live in their own namespace: the folder is compiled in unity batches.
namespace aggregate_detail {
namespace {

// Bucket texts, node ids and values come from peers: their tables hash under keys drawn once per
// process, so that no peer can choose colliding texts.
const HasherKeys& process_keys() {
    static const HasherKeys keys = HasherKeys::random();
    return keys;
}

struct TextHash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    HasherKeys keys = process_keys();
    size_t operator()(std::string_view s) const noexcept { return siphash13(s, keys.k0, keys.k1); }
};

struct IdHash {
    using is_avalanching = std::true_type;
    HasherKeys keys = process_keys();
    size_t operator()(uint64_t id) const noexcept {
        return siphash13(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&id), sizeof id), keys.k0, keys.k1);
    }
};

struct BucketAccumulator {
    uint64_t count = 0;
    boost::unordered_flat_set<uint64_t, IdHash> publishers;
    boost::unordered_flat_set<std::string, TextHash, std::equal_to<>> values;
    uint64_t sum = 0;
    std::optional<uint64_t> min;
    std::optional<uint64_t> max;
};

using Buckets = boost::unordered_flat_map<std::string, BucketAccumulator, TextHash, std::equal_to<>>;

constexpr std::string_view kPresent = "(present)";
constexpr std::string_view kNoRegion = "(none)";

void hex_key(std::string& scratch, uint64_t v) {
    scratch.clear();
    fmt::format_to(std::back_inserter(scratch), "0x{:x}", v);
}

void sort_unique(std::vector<std::string_view>& keys, size_t from) {
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end());
    keys.erase(std::unique(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end()), keys.end());
}

// The stem of one tag below `prefix`, or nothing.
std::optional<std::string_view> stem_of(std::string_view tag, std::string_view prefix) {
    if (!tag.starts_with(prefix)) return std::nullopt;
    if (tag.size() == prefix.size()) return kPresent;
    if (tag[prefix.size()] != '.') return std::nullopt;
    std::string_view rest = tag.substr(prefix.size() + 1);
    rest = rest.substr(0, rest.find_first_of(".:="));
    if (rest.empty()) return std::nullopt;
    return rest;
}

// What the aggregation reads of each entry besides its buckets.
struct Plan {
    enum class Reads : uint8_t { Nothing, Publishers, Values, Numbers };
    Reads reads = Reads::Nothing;
    TagAxis axis = TagAxis::Hardware;
    std::string_view key;        // into the aggregation or its axis key text
    bool numbers_usable = true;  // false: a numeric aggregation whose axis key is malformed
};

Plan plan_of(const Aggregation& agg) {
    Plan p;
    std::visit(
        [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Aggregation::Count>) {
            p.reads = Plan::Reads::Nothing;
        } else if constexpr (std::is_same_v<A, Aggregation::DistinctPublishers>) {
            p.reads = Plan::Reads::Publishers;
        } else if constexpr (std::is_same_v<A, Aggregation::DistinctValues>) {
            p.reads = Plan::Reads::Values;
            p.axis = a.axis;
            p.key = a.key;
        } else {
            p.reads = Plan::Reads::Numbers;
            if (auto ak = capability::parse_axis_key(a.axis_key)) {
                p.axis = ak->first;
                p.key = ak->second;
            } else {
                p.numbers_usable = false;
            }
        }
        },
        agg.kind);
    return p;
}

uint64_t row_value(const Aggregation& agg, const BucketAccumulator& b) {
    return std::visit(
        [&](const auto& a) -> uint64_t {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Aggregation::Count>) return b.count;
            if constexpr (std::is_same_v<A, Aggregation::DistinctPublishers>) return b.publishers.size();
            if constexpr (std::is_same_v<A, Aggregation::DistinctValues>) return b.values.size();
            if constexpr (std::is_same_v<A, Aggregation::SumNumericTag>) return b.sum;
            if constexpr (std::is_same_v<A, Aggregation::MinNumericTag>) return b.min.value_or(0);
            if constexpr (std::is_same_v<A, Aggregation::MaxNumericTag>) return b.max.value_or(0);
        },
        agg.kind);
}

}  // namespace
}  // namespace aggregate_detail

std::string_view state_word(CapabilityEntryState state) noexcept {
    switch (state) {
        case CapabilityEntryState::Idle: return "idle";
        case CapabilityEntryState::Busy: return "busy";
        case CapabilityEntryState::Reserved: return "reserved";
        case CapabilityEntryState::Faulty: return "faulty";
    }
    return "idle";
}

CapabilityEntryState entry_state(const IndexedEntry& entry) noexcept {
    return static_cast<CapabilityEntryState>(entry.content.capability_class & 3);
}

std::optional<uint64_t> parse_tag_number(std::string_view text) noexcept {
    return capability::parse_tag_number(text, UINT64_MAX);
}

std::optional<std::string_view> tag_value_view(std::string_view tag, TagAxis axis, std::string_view key) noexcept {
    // An axis tag is "<axis word>.<key><'=' or ':'><value>", the key ending at the first separator. No
    // reserved prefix begins with an axis word and a dot, so no reserved tag can pass this test.
    // A key holding a separator matches no tag: a tag's own key ends at its first separator.
    if (key.find_first_of("=:") != std::string_view::npos) return std::nullopt;
    const std::string_view word = capability::axis_word(axis);
    if (tag.size() < word.size() + key.size() + 2 || !tag.starts_with(word) || tag[word.size()] != '.')
        return std::nullopt;
    const std::string_view rest = tag.substr(word.size() + 1);
    if (!rest.starts_with(key)) return std::nullopt;
    const char sep = rest[key.size()];
    if (sep != '=' && sep != ':') return std::nullopt;
    return rest.substr(key.size() + 1);
}

std::vector<std::string> tag_stems(std::string_view prefix, std::span<const std::string> tags) {
    std::vector<std::string> out;
    for (const std::string& tag : tags) {
        if (auto s = aggregate_detail::stem_of(tag, prefix)) out.emplace_back(*s);
    }
    return out;
}

AxisKeyProbe::AxisKeyProbe(TagAxis axis, std::string_view key)
    : never_(key.find_first_of("=:") != std::string_view::npos) {
    prefix_.reserve(capability::axis_word(axis).size() + 1 + key.size());
    prefix_.append(capability::axis_word(axis)).append(1, '.').append(key);
}

BucketKeyMaker::BucketKeyMaker(const GroupBy& group) {
    std::visit(
        [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, GroupBy::Class>) {
            kind_ = Kind::Class;
        } else if constexpr (std::is_same_v<G, GroupBy::State>) {
            kind_ = Kind::State;
        } else if constexpr (std::is_same_v<G, GroupBy::Region>) {
            kind_ = Kind::Region;
        } else if constexpr (std::is_same_v<G, GroupBy::Publisher>) {
            kind_ = Kind::Publisher;
        } else if constexpr (std::is_same_v<G, GroupBy::TagStem>) {
            kind_ = Kind::TagStem;
            prefix_ = g.prefix;
        } else {
            kind_ = Kind::TagValue;
            probe_.emplace(g.axis, g.key);
        }
        },
        group.kind);
}

void BucketKeyMaker::append(const IndexedEntry& entry, uint64_t node_id, std::string& scratch,
                            std::vector<std::string_view>& out) const {
    namespace ad = aggregate_detail;
    const size_t from = out.size();
    switch (kind_) {
        case Kind::Class:
            ad::hex_key(scratch, entry.content.key);
            out.emplace_back(scratch);
            return;
        case Kind::State: out.push_back(state_word(entry_state(entry))); return;
        case Kind::Region:
            out.push_back(entry.content.region ? std::string_view(*entry.content.region) : ad::kNoRegion);
            return;
        case Kind::Publisher:
            ad::hex_key(scratch, node_id);
            out.emplace_back(scratch);
            return;
        case Kind::TagStem:
            for (const std::string& tag : entry.content.tags) {
                if (auto s = ad::stem_of(tag, prefix_)) out.push_back(*s);
            }
            break;
        case Kind::TagValue:
            for (const std::string& tag : entry.content.tags) {
                if (auto v = probe_->value_of(tag)) out.push_back(*v);
            }
            break;
    }
    if (out.size() - from > 1) ad::sort_unique(out, from);
}

std::vector<std::string> keys_for(const GroupBy& group, const IndexedEntry& entry, uint64_t node_id) {
    std::string scratch;
    std::vector<std::string_view> views;
    BucketKeyMaker(group).append(entry, node_id, scratch, views);
    return std::vector<std::string>(views.begin(), views.end());
}

Result<std::vector<AggregateRow>, capability::TagMatcherError> aggregate(const CapabilityFold& fold,
                                                                         const TagMatcher* matcher,
                                                                         const GroupBy& group, const Aggregation& agg) {
    namespace ad = aggregate_detail;
    std::optional<capability::CompiledTagMatcher> compiled;
    if (matcher) {
        auto c = matcher->compile();
        if (!c) return std::unexpected(c.error());
        compiled = std::move(*c);
    }
    const ad::Plan plan = ad::plan_of(agg);

    const BucketKeyMaker bucket_keys(group);
    std::optional<AxisKeyProbe> probe;
    if (plan.reads == ad::Plan::Reads::Values || (plan.reads == ad::Plan::Reads::Numbers && plan.numbers_usable))
        probe.emplace(plan.axis, plan.key);
    ad::Buckets buckets;
    std::string scratch;
    std::vector<std::string_view> keys;
    {
        const CapabilityState& state = fold.state();
        std::shared_lock lock(state.mu);
        for (const auto& [key, entry] : state.entries) {
            const auto& tags = entry.content.tags;
            if (compiled && !compiled->matches_any(tags)) continue;
            keys.clear();
            bucket_keys.append(entry, key.publisher, scratch, keys);
            for (std::string_view bucket : keys) {
                auto it = buckets.find(bucket);
                if (it == buckets.end()) it = buckets.emplace(std::string(bucket), ad::BucketAccumulator{}).first;
                ad::BucketAccumulator& b = it->second;
                b.count = saturating_add(b.count, 1);
                switch (plan.reads) {
                    case ad::Plan::Reads::Nothing: break;
                    case ad::Plan::Reads::Publishers: b.publishers.insert(key.publisher); break;
                    case ad::Plan::Reads::Values:
                        for (const std::string& tag : tags) {
                            if (auto v = probe->value_of(tag)) {
                                if (!b.values.contains(*v)) b.values.emplace(*v);
                            }
                        }
                        break;
                    case ad::Plan::Reads::Numbers:
                        if (!plan.numbers_usable) break;
                        for (const std::string& tag : tags) {
                            auto v = probe->value_of(tag);
                            if (!v) continue;
                            auto n = parse_tag_number(*v);
                            if (!n) continue;
                            b.sum = saturating_add(b.sum, *n);
                            b.min = b.min ? std::min(*b.min, *n) : *n;
                            b.max = b.max ? std::max(*b.max, *n) : *n;
                        }
                        break;
                }
            }
        }
    }

    std::vector<AggregateRow> rows;
    rows.reserve(buckets.size());
    for (auto& [bucket, acc] : buckets) rows.push_back(AggregateRow{bucket, ad::row_value(agg, acc)});
    std::sort(rows.begin(), rows.end(),
              [](const AggregateRow& a, const AggregateRow& b) { return a.bucket < b.bucket; });
    return rows;
}

}  // namespace qel::zere::folds
