#include "zere/folds/capacity.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "base/saturating.hpp"
#include "base/siphash.hpp"
#include "zere/folds/aggregate.hpp"

namespace qel::zere::folds {

// File-local names live in their own namespace: the folder is compiled in unity batches.
namespace capacity_detail {
namespace {

struct BucketHash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    HasherKeys keys = HasherKeys::random();
    size_t operator()(std::string_view s) const noexcept { return siphash13(s, keys.k0, keys.k1); }
};

struct CapacityBucket {
    uint64_t idle = 0;
    uint64_t busy = 0;
    uint64_t reserved = 0;
    std::optional<uint64_t> summed;
};

}  // namespace
}  // namespace capacity_detail

Result<std::vector<CapacityRow>, capability::TagMatcherError> capacity_ranking(const CapabilityFold& fold,
                                                                               const CapacityQuery& query,
                                                                               const RttLookup* rtt) {
    namespace cd = capacity_detail;
    std::optional<capability::CompiledTagMatcher> compiled;
    if (query.matcher) {
        auto c = query.matcher->compile();
        if (!c) return std::unexpected(c.error());
        compiled = std::move(*c);
    }
    std::optional<AxisKeyProbe> sum_key;
    if (query.sum_axis_key) {
        if (auto ak = capability::parse_axis_key(*query.sum_axis_key)) sum_key.emplace(ak->first, ak->second);
    }
    // A ceiling without measurements keeps nothing.
    const bool rtt_filter = query.max_rtt_ms.has_value();
    const bool nothing_near = rtt_filter && (!rtt || rtt->empty());

    boost::unordered_flat_map<std::string, cd::CapacityBucket, cd::BucketHash, std::equal_to<>> buckets;
    if (!nothing_near) {
        const BucketKeyMaker bucket_keys(query.group_by);
        std::string scratch;
        std::vector<std::string_view> keys;
        const CapabilityState& state = fold.state();
        std::shared_lock lock(state.mu);
        for (const auto& [key, entry] : state.entries) {
            const CapabilityEntryState st = entry_state(entry);
            if (st == CapabilityEntryState::Faulty) continue;
            const auto& tags = entry.content.tags;
            if (compiled && !compiled->matches_any(tags)) continue;
            if (rtt_filter) {
                auto it = rtt->find(key.publisher);
                if (it == rtt->end() || it->second > *query.max_rtt_ms) continue;
            }
            keys.clear();
            bucket_keys.append(entry, key.publisher, scratch, keys);
            if (keys.empty()) continue;
            uint64_t amount = 0;
            if (sum_key) {
                for (const std::string& tag : tags) {
                    auto v = sum_key->value_of(tag);
                    if (!v) continue;
                    if (auto n = parse_tag_number(*v)) amount = saturating_add(amount, *n);
                }
            }
            for (std::string_view bucket : keys) {
                auto it = buckets.find(bucket);
                if (it == buckets.end()) it = buckets.emplace(std::string(bucket), cd::CapacityBucket{}).first;
                cd::CapacityBucket& b = it->second;
                uint64_t& count = st == CapabilityEntryState::Idle   ? b.idle
                                  : st == CapabilityEntryState::Busy ? b.busy
                                                                     : b.reserved;
                count = saturating_add(count, 1);
                if (sum_key) b.summed = saturating_add(b.summed.value_or(0), amount);
            }
        }
    }

    std::vector<CapacityRow> rows;
    rows.reserve(buckets.size());
    for (auto& [bucket, b] : buckets) {
        rows.push_back(CapacityRow{bucket, b.idle, b.busy, b.reserved,
                                   saturating_add(saturating_add(b.idle, b.busy), b.reserved), b.summed});
    }
    std::sort(rows.begin(), rows.end(), [](const CapacityRow& a, const CapacityRow& b) {
        if (a.available != b.available) return a.available > b.available;
        return a.bucket < b.bucket;
    });
    if (query.limit > 0 && rows.size() > query.limit) rows.resize(static_cast<size_t>(query.limit));
    return rows;
}

}  // namespace qel::zere::folds
