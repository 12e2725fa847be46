#include "dataforts/overflow_json.hpp"

#include <array>
#include <cctype>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace qel::dataforts {

namespace {

namespace jr = qel::json_record;

constexpr std::array<jr::Field, 6> kOverflowFields{{
    {"enabled", jr::Kind::Bool, false, true},
    {"high_water_ratio", jr::Kind::Number},
    {"low_water_ratio", jr::Kind::Number},
    {"max_pushes_per_tick", jr::Kind::Unsigned},
    {"scope", jr::Kind::String},
    {"tick_interval_ms", jr::Kind::Unsigned},
}};
constexpr jr::RecordSpec kOverflowConfig{"OverflowConfigJson", kOverflowFields, 0};

}  // namespace

Result<OverflowConfig, TextError> read_overflow_config(std::string_view text) {
    OverflowConfig config;
    if (text.empty()) return config;
    jr::Json doc;
    auto rec = jr::read_text(text, kOverflowConfig, doc);
    if (!rec) return std::unexpected(rec.error());
    if (auto enabled = rec->boolean("enabled")) config.enabled = *enabled;
    if (const jr::Json* v = rec->get("high_water_ratio")) config.high_water_ratio = v->get<double>();
    if (const jr::Json* v = rec->get("low_water_ratio")) config.low_water_ratio = v->get<double>();
    if (auto n = rec->unsigned_int("max_pushes_per_tick")) config.max_pushes_per_tick = *n;
    if (auto n = rec->unsigned_int("tick_interval_ms")) config.tick_interval_ms = *n;
    if (auto scope = rec->string("scope")) {
        for (char& c : *scope) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto parsed = parse_overflow_scope(*scope);
        if (!parsed) return text_error("scope: not one of node, zone, region, zere");
        config.scope = *parsed;
    }
    return config;
}

std::string write_overflow_config(const OverflowConfig& config) {
    nlohmann::ordered_json out;
    out["enabled"] = config.enabled;
    out["high_water_ratio"] = config.high_water_ratio;
    out["low_water_ratio"] = config.low_water_ratio;
    out["max_pushes_per_tick"] = config.max_pushes_per_tick;
    out["scope"] = std::string(overflow_scope_text(config.scope));
    out["tick_interval_ms"] = config.tick_interval_ms;
    return json_write_record(out);
}

}  // namespace qel::dataforts
