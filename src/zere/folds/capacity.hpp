#pragma once
// Capacity ranking over the capability fold: the entries of each bucket (buckets as in the
// aggregation) counted by state, an optional numeric tag summed per bucket, the buckets ordered by how
// many usable entries they hold. Faulty entries never count; with a round-trip-time ceiling only
// entries whose node the caller measured near enough take part.
//
// Steps: compile the matcher (a regex fails the call before any entry is read); take the index's
// shared lock and visit every entry once, skipping faulty ones, those the matcher refuses, and, when
// "max_rtt_ms" is set, every entry when there is no lookup or it is empty, else those whose node is
// absent from it or measured above the ceiling (equal passes); add each remaining entry to the count
// of its state in each of its buckets, and its amount (the saturating sum of the numbers of its tags
// named by "sum_axis_key") to each bucket's sum. After the lock: available = idle + busy + reserved,
// rows by available descending, then bucket text ascending (bytes); "limit" rows when it is not 0.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/query_documents.hpp"

namespace qel::zere::folds {

// Measured round-trip times: node id -> milliseconds.
using RttLookup = std::unordered_map<uint64_t, uint32_t>;

struct CapacityRow {
    std::string bucket;
    uint64_t idle = 0;
    uint64_t busy = 0;
    uint64_t reserved = 0;
    uint64_t available = 0;  // idle + busy + reserved, saturating
    // The bucket's sum of the "sum_axis_key" numbers (0 when no entry had one); nothing when the query
    // has no usable "sum_axis_key" (absent, null or not an axis key text).
    std::optional<uint64_t> summed_capacity;
    friend bool operator==(const CapacityRow&, const CapacityRow&) = default;
};

// `rtt` may be null (no lookup).
Result<std::vector<CapacityRow>, capability::TagMatcherError> capacity_ranking(const CapabilityFold& fold,
                                                                               const CapacityQuery& query,
                                                                               const RttLookup* rtt);

}  // namespace qel::zere::folds
