#pragma once
// Island matching: which islands suit a workload, best first, from what the node already knows (its
// capability index for the hosts, its island-topology table for the islands). It sends nothing and
// changes nothing but the two tables' query counters.
//
// Hosts: the node ids of the capability index entries that satisfy the host clauses (tags_all,
// tag_groups_all, tags_any, region; exact texts against the index's tag and region postings; no
// clause: every entry), minus the excluded hosts. Evaluation starts from the intersection of the
// tags_all postings (smallest first), else the smallest group union, else the region posting, and
// narrows by the other clauses, stopping once nothing is left; a candidate counts only while the
// index's entry map still holds it. No host: the result is empty and the island table is not read.
//
// Islands: every topology entry of a host that has at least min_units units, a load not above
// max_load (NaN never rejects), a p50 latency not above max_p50_latency_us, every require_all text
// and one require_any text among its capabilities (exact texts). Order: by the selection policy, ties
// by id; with prefer_capability, the islands carrying it come first, each part in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/islands/excluded_hosts.hpp"
#include "zere/islands/publish.hpp"

namespace qel::zere::islands {

enum class IslandSelection : uint8_t { LeastLoaded = 0, Pack = 1, LoadBand = 2, LowestId = 3 };

// "least_loaded", "pack", "load_band", "lowest_id" (exact, case-sensitive); none for any other text.
std::optional<IslandSelection> parse_island_selection(std::string_view name) noexcept;
const char* to_string(IslandSelection selection) noexcept;

struct IslandCriteria {
    std::vector<std::string> tags_all;
    std::vector<std::string> tags_any;
    std::vector<std::vector<std::string>> tag_groups_all;
    std::optional<std::string> region;
    std::vector<std::string> require_all;
    std::vector<std::string> require_any;
    std::optional<float> max_load;
    std::optional<uint32_t> max_p50_latency_us;
    uint64_t min_units = 0;
    std::optional<std::string> prefer_capability;
    IslandSelection selection = IslandSelection::LeastLoaded;
    float load_band_target = 0.5f;
};

// The hosts satisfying the host clauses, excluded ones removed (counts one index query).
HostSet select_hosts(const folds::CapabilityFold& index, const IslandCriteria& criteria, const HostSet& excluded);

// The ids of the matching islands, best first. Never fails; takes read locks only.
std::vector<uint64_t> match_islands(const folds::CapabilityFold& index, const folds::TopologyFold& topology,
                                    const ExcludedHosts& excluded, const IslandCriteria& criteria);

// Matches, then reserves the islands one after another until one is Won (its id); Lost goes on to the
// next, an error stops and is returned. No id when nothing matched or every reservation was lost.
rt::Task<Result<std::optional<uint64_t>, AdapterError>> claim_island(IslandContext ctx, IslandCriteria criteria,
                                                                     uint64_t until_unix_us);

}  // namespace qel::zere::islands
