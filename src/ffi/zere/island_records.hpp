#pragma once
// The JSON records of the island exports, read by the record reader:
// - GangCriteriaJson: "tags_all", "tags_any", "tag_groups_all", "region", "min_units", "max_load",
//   "max_p50_latency_us", "require_all", "require_any", "selection", "load_band_target",
//   "prefer_capability" (array form: up to 12 values; lists and "min_units" refuse null);
// - IslandRecordJson: "id" (required), "units", "capabilities", "load", "p50_latency_us" (array form:
//   1 to 5 values; null refused everywhere).

#include <string_view>

#include "zere/folds/records.hpp"
#include "zere/islands/matching.hpp"

namespace qel::ffi {

// The criteria of `text` (already UTF-8); false for a refused record or a selection other than
// "least_loaded", "pack", "load_band" and "lowest_id" (exact).
bool gang_criteria_from(std::string_view text, ::qel::zere::islands::IslandCriteria& out);

// The island of `text` (already UTF-8) with its units sorted and repeats dropped and host 0; false for
// a refused record, and for a load that is not finite as a 32-bit float (no island table keeps one).
bool island_record_from(std::string_view text, ::qel::zere::folds::IslandTopology& out);

}  // namespace qel::ffi
