#include "dataforts/greedy/config_reader.hpp"

#include <cstdint>

#include "base/json_record.hpp"

namespace qel::dataforts::greedy {

namespace {

using json_record::Field;
using json_record::Kind;

constexpr Field kGreedyFields[] = {
    {"scopes", Kind::Array, false, false, UINT64_MAX, Kind::String},
    {"proximity_max_rtt_ms", Kind::Unsigned},
    {"per_channel_cap_bytes", Kind::Unsigned},
    {"total_cap_bytes", Kind::Unsigned},
    {"bandwidth_budget_fraction", Kind::Number},
    {"nic_peak_bytes_per_s", Kind::Unsigned},
    {"observer_inflight_cap", Kind::Unsigned},
    {"intent_match", Kind::String},
    {"colocation_policy", Kind::String},
};
constexpr json_record::RecordSpec kGreedySpec{"RedexGreedyConfigJson", kGreedyFields, 9};

}  // namespace

Result<GreedyConfig, redex::ConfigRefusal> greedy_config_from_json(std::string_view text) {
    json_record::Json doc;
    auto read = json_record::read_text(text, kGreedySpec, doc);
    if (!read) return std::unexpected(redex::ConfigRefusal::Unreadable);
    const json_record::Record& rec = *read;
    GreedyConfig config;
    if (const auto* v = rec.get("scopes")) config.scopes = json_record::strings_of(*v);
    if (auto v = rec.unsigned_int("proximity_max_rtt_ms")) config.set_proximity_max_rtt_ms(*v);
    if (auto v = rec.unsigned_int("per_channel_cap_bytes")) config.per_channel_cap_bytes = *v;
    if (auto v = rec.unsigned_int("total_cap_bytes")) config.total_cap_bytes = *v;
    if (const auto* v = rec.get("bandwidth_budget_fraction")) {
        config.bandwidth_budget_fraction = redex::saturate_to_f32(v->get<double>());
    }
    if (auto v = rec.unsigned_int("nic_peak_bytes_per_s")) config.nic_peak_bytes_per_s = *v;
    if (auto v = rec.unsigned_int("observer_inflight_cap")) config.set_observer_inflight_cap(*v);
    if (auto v = rec.string("intent_match")) {
        auto m = parse_intent_match(*v);
        if (!m) return std::unexpected(redex::ConfigRefusal::Refused);
        config.intent_match = *m;
    }
    if (auto v = rec.string("colocation_policy")) {
        auto p = parse_colocation_policy(*v);
        if (!p) return std::unexpected(redex::ConfigRefusal::Refused);
        config.colocation_policy = *p;
    }
    return config;
}

}  // namespace qel::dataforts::greedy
