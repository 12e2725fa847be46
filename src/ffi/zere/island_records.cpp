#include "ffi/zere/island_records.hpp"

#include <algorithm>
#include <cmath>

#include "base/json_record.hpp"

namespace qel::ffi {

namespace {

using json_record::Field;
using json_record::Json;
using json_record::Kind;
using json_record::RecordSpec;
namespace isr = qel::zere::islands;

constexpr Field island_strings(std::string_view name) {
    return Field{name, Kind::Array, false, true, UINT64_MAX, Kind::String};
}

constexpr Field kGangCriteriaFields[] = {
    island_strings("tags_all"),
    island_strings("tags_any"),
    {"tag_groups_all", Kind::Array, false, true, UINT64_MAX, Kind::Array},
    {"region", Kind::String},
    {"min_units", Kind::Unsigned, false, true, UINT64_MAX},
    {"max_load", Kind::Number},
    {"max_p50_latency_us", Kind::Unsigned, false, false, UINT32_MAX},
    island_strings("require_all"),
    island_strings("require_any"),
    {"selection", Kind::String},
    {"load_band_target", Kind::Number},
    {"prefer_capability", Kind::String},
};
constexpr RecordSpec kGangCriteriaSpec{"GangCriteriaJson", kGangCriteriaFields, 0};

constexpr Field kIslandRecordFields[] = {
    {"id", Kind::Unsigned, true, true, UINT64_MAX},
    {"units", Kind::Array, false, true, UINT32_MAX, Kind::Unsigned},
    island_strings("capabilities"),
    {"load", Kind::Number, false, true},
    {"p50_latency_us", Kind::Unsigned, false, true, UINT32_MAX},
};
constexpr RecordSpec kIslandRecordSpec{"IslandRecordJson", kIslandRecordFields, 1};

float island_f32(const Json& v) { return static_cast<float>(v.get<double>()); }

}  // namespace

bool gang_criteria_from(std::string_view text, isr::IslandCriteria& out) {
    Json doc;
    auto rec = json_record::read_text(text, kGangCriteriaSpec, doc);
    if (!rec) return false;
    isr::IslandCriteria c;
    if (const Json* v = rec->get("tags_all")) c.tags_all = json_record::strings_of(*v);
    if (const Json* v = rec->get("tags_any")) c.tags_any = json_record::strings_of(*v);
    if (const Json* v = rec->get("tag_groups_all"))
        for (const auto& group : *v) c.tag_groups_all.push_back(json_record::strings_of(group));
    c.region = rec->string("region");
    c.min_units = rec->unsigned_int("min_units").value_or(0);
    if (const Json* v = rec->get("max_load")) c.max_load = island_f32(*v);
    if (auto v = rec->unsigned_int("max_p50_latency_us")) c.max_p50_latency_us = static_cast<uint32_t>(*v);
    if (const Json* v = rec->get("require_all")) c.require_all = json_record::strings_of(*v);
    if (const Json* v = rec->get("require_any")) c.require_any = json_record::strings_of(*v);
    if (auto s = rec->string("selection")) {
        auto sel = isr::parse_island_selection(*s);
        if (!sel) return false;
        c.selection = *sel;
    }
    // The band target counts only for load_band; otherwise it keeps the criteria's default.
    if (c.selection == isr::IslandSelection::LoadBand)
        if (const Json* v = rec->get("load_band_target")) c.load_band_target = island_f32(*v);
    c.prefer_capability = rec->string("prefer_capability");
    out = std::move(c);
    return true;
}

bool island_record_from(std::string_view text, ::qel::zere::folds::IslandTopology& out) {
    Json doc;
    auto rec = json_record::read_text(text, kIslandRecordSpec, doc);
    if (!rec) return false;
    ::qel::zere::folds::IslandTopology island;
    island.id = *rec->unsigned_int("id");
    if (const Json* v = rec->get("units"))
        for (uint64_t u : json_record::unsigned_of(*v)) island.units.push_back(static_cast<uint32_t>(u));
    std::sort(island.units.begin(), island.units.end());
    island.units.erase(std::unique(island.units.begin(), island.units.end()), island.units.end());
    if (const Json* v = rec->get("capabilities")) island.capabilities = json_record::strings_of(*v);
    if (const Json* v = rec->get("load")) island.load = island_f32(*v);
    // Every island table drops a record whose load is not finite, so such a publication would be
    // reported as sent while no node keeps it: it is refused here instead.
    if (!std::isfinite(island.load)) return false;
    island.p50_latency_us = static_cast<uint32_t>(rec->unsigned_int("p50_latency_us").value_or(0));
    island.host = 0;  // the publish names the publishing node as host
    out = std::move(island);
    return true;
}

}  // namespace qel::ffi
