// The JSON records of the mesh capability and island exports, each read and converted as its export
// does (capability sets; capability requirements and scopes; island criteria and island records), and
// the reflexive-address override text. The first byte picks the reader; the rest is the text, cut at
// its first NUL as a C caller's would be.

#include <algorithm>
#include <cmath>
#include <string>

#include "base/json_record.hpp"
#include "ffi/zere/capability_records.hpp"
#include "ffi/zere/handle.hpp"
#include "ffi/zere/island_records.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "platform/net.hpp"

namespace fz_mesh_records {

using namespace qel::json_record;

void capability_set(std::string_view text) {
    Json doc;
    auto rec = read_text(text, qel::ffi::kCapabilitySetSpec, doc);
    if (!rec) return;
    auto set = qel::ffi::capability_set_into(*rec);
    if (set) {
        // Every tag the conversion inserted prints back to a text that parses to the same tag.
        for (const auto& tag : set->tags) qel::fuzz::require(set->contains(tag.to_string()));
    }
}

void requirement_and_scope(std::string_view text) {
    Json doc;
    if (auto rec = read_text(text, qel::ffi::kCapabilityRequirementSpec, doc)) {
        auto r = qel::ffi::capability_requirement_into(*rec);
        if (r) {
            for (float w :
                 {r->prefer_more_memory, r->prefer_more_vram, r->prefer_faster_inference, r->prefer_loaded_models})
                qel::fuzz::require(w >= 0.0f && w <= 1.0f);
        }
    }
    Json scope_doc;
    if (auto rec = read_text(text, qel::ffi::kScopeFilterSpec, scope_doc)) {
        auto scope = qel::ffi::scope_filter_into(*rec);
        if (scope) qel::fuzz::require(scope->names.count("") == 0);
    }
}

void islands(std::string_view text) {
    qel::zere::islands::IslandCriteria criteria;
    if (qel::ffi::gang_criteria_from(text, criteria))
        qel::fuzz::require(criteria.selection == qel::zere::islands::IslandSelection::LoadBand ||
                           criteria.load_band_target == 0.5f);
    qel::zere::folds::IslandTopology island;
    if (qel::ffi::island_record_from(text, island)) {
        qel::fuzz::require(std::is_sorted(island.units.begin(), island.units.end()));
        qel::fuzz::require(std::adjacent_find(island.units.begin(), island.units.end()) == island.units.end());
        qel::fuzz::require(std::isfinite(island.load) && island.host == 0);
    }
}

void override_text(std::string_view text) {
    auto addr = qel::platform::SocketAddr::parse(text);
    // A parsed address prints to a text that parses back to the same address.
    if (addr) {
        auto again = qel::platform::SocketAddr::parse(addr->to_string());
        qel::fuzz::require(again.has_value() && *again == *addr);
    }
}

}  // namespace fz_mesh_records

QEL_FUZZ_TARGET(mesh_records) {
    using namespace fz_mesh_records;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 4;
    auto rest = in.rest();
    const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto utf8 = qel::ffi::zere::utf8_text(text.c_str());
    if (!utf8) return 0;
    switch (which) {
        case 0: capability_set(*utf8); break;
        case 1: requirement_and_scope(*utf8); break;
        case 2: islands(*utf8); break;
        default: override_text(*utf8); break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(mesh_records) {
    using qel::fuzz::SeedWriter;
    return {
        SeedWriter(0)
            .text(
                R"({"hardware":{"cpu_cores":8,"gpu":{"vendor":"NVIDIA","vram_gb":80}},"software":{"os":"linux","runtimes":[["python","3.12"],["x"]]},"models":[{"model_id":"m","modalities":["Text","tool_use"]}],"tools":[{"tool_id":"t","input_schema":"{}"}],"tags":["scope:tenant:a","scope:region:",""],"limits":{"max_batch_size":4}})")
            .take(),
        SeedWriter(0).text(R"([null,null,[],[],["a"],null])").take(),
        SeedWriter(1)
            .text(R"({"filter":{"require_gpu":true,"require_modalities":["text"]},"prefer_more_vram":3})")
            .take(),
        SeedWriter(1).text(R"({"kind":"tenants","tenants":["","a"]})").take(),
        SeedWriter(2)
            .text(R"({"tag_groups_all":[[],["a","b"]],"min_units":2,"selection":"load_band","load_band_target":0.9})")
            .take(),
        SeedWriter(2).text(R"([7,[3,1,3,2],["m"],0.5,900])").take(),
        SeedWriter(3).text("[fe80::1%3]:9").take(),
        SeedWriter(3).text("203.0.113.7:4000").take(),
    };
}
