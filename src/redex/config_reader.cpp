#include "redex/config_reader.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json_record.hpp"

namespace qel::redex {

namespace {

using json_record::Field;
using json_record::Kind;

constexpr Field kReplicationFields[] = {
    {"factor", Kind::Unsigned, false, false, 255},
    {"heartbeat_ms", Kind::Unsigned},
    {"placement", Kind::String},
    {"pinned_nodes", Kind::Array, false, false, UINT64_MAX, Kind::Unsigned},
    {"leader_pinned", Kind::Unsigned},
    {"on_under_capacity", Kind::String},
    {"replication_budget_fraction", Kind::Number},
};
constexpr json_record::RecordSpec kReplicationSpec{"RedexReplicationConfigJson", kReplicationFields, 7};

constexpr Field kFileFields[] = {
    {"persistent", Kind::Bool, false, true},
    {"fsync_every_n", Kind::Unsigned},
    {"fsync_interval_ms", Kind::Unsigned},
    {"retention_max_events", Kind::Unsigned},
    {"retention_max_bytes", Kind::Unsigned},
    {"retention_max_age_ms", Kind::Unsigned},
    {"replication", Kind::Object, false, false, UINT64_MAX, Kind::String, &kReplicationSpec},
};
constexpr json_record::RecordSpec kFileSpec{"RedexFileConfigJson", kFileFields, 7};

constexpr Field kGravityFields[] = {
    {"enabled", Kind::Bool},
    {"emit_threshold_ratio", Kind::Number},
    {"decay_half_life_secs", Kind::Unsigned},
    {"tick_interval_ms", Kind::Unsigned},
    {"normalization_reference_rate", Kind::Number},
};
constexpr json_record::RecordSpec kGravitySpec{"RedexGravityConfigJson", kGravityFields, 5};

std::unexpected<ConfigRefusal> refused() { return std::unexpected(ConfigRefusal::Refused); }

Result<ReplicationConfig, ConfigRefusal> replication_from(const json_record::Record& rec) {
    ReplicationConfig c;
    if (auto v = rec.unsigned_int("factor")) c.factor = static_cast<uint8_t>(*v);
    if (auto v = rec.unsigned_int("heartbeat_ms")) c.heartbeat_ms = *v;
    if (auto v = rec.unsigned_int("leader_pinned")) c.leader_pinned = *v;
    if (const auto* v = rec.get("replication_budget_fraction")) {
        c.replication_budget_fraction = static_cast<float>(v->get<double>());
    }
    // A placement or policy not given keeps its field's default.
    const auto placement = rec.string("placement");
    if (placement) {
        if (*placement == "standard") {
            c.placement.kind = PlacementStrategy::Kind::Standard;
        } else if (*placement == "colocation_strict" || *placement == "colocation-strict") {
            c.placement.kind = PlacementStrategy::Kind::ColocationStrict;
        } else if (*placement == "pinned") {
            const auto* nodes = rec.get("pinned_nodes");
            if (nodes == nullptr || nodes->empty()) return refused();
            c.placement.kind = PlacementStrategy::Kind::Pinned;
            c.placement.pinned = json_record::unsigned_of(*nodes);
        } else {
            return refused();
        }
    }
    const auto policy = rec.string("on_under_capacity");
    if (policy) {
        if (*policy == "withdraw") {
            c.on_under_capacity = UnderCapacityPolicy::Withdraw;
        } else if (*policy == "evict_oldest" || *policy == "evict-oldest") {
            c.on_under_capacity = UnderCapacityPolicy::EvictOldest;
        } else {
            return refused();
        }
    }
    if (c.validate()) return refused();
    return c;
}

}  // namespace

Result<RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text) {
    json_record::Json doc;
    auto read = json_record::read_text(text, kFileSpec, doc);
    if (!read) return std::unexpected(ConfigRefusal::Unreadable);
    const json_record::Record& rec = *read;

    RedexFileConfig config;
    const auto every_n = rec.unsigned_int("fsync_every_n");
    const auto interval_ms = rec.unsigned_int("fsync_interval_ms");
    if (every_n) {
        if (interval_ms || *every_n == 0) return refused();
        config.fsync = FsyncPolicy::every_n(*every_n);
    } else if (interval_ms) {
        if (*interval_ms == 0) return refused();
        config.fsync = FsyncPolicy::interval(fsync_period_from_ms(*interval_ms));
    }
    if (auto v = rec.unsigned_int("retention_max_events")) {
        if (*v == 0) return refused();
        config.retention_max_events = *v;
    }
    if (auto v = rec.unsigned_int("retention_max_bytes")) {
        if (*v == 0) return refused();
        config.retention_max_bytes = *v;
    }
    if (auto v = rec.unsigned_int("retention_max_age_ms")) {
        if (*v == 0) return refused();
        config.retention_max_age_ns = retention_ms_to_ns(*v);
    }
    if (auto repl = rec.record("replication")) {
        auto c = replication_from(*repl);
        if (!c) return std::unexpected(c.error());
        config.replication = std::move(*c);
    }
    if (auto v = rec.boolean("persistent")) config.persistent = *v;
    return config;
}

std::chrono::nanoseconds fsync_period_from_ms(uint64_t ms) noexcept {
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX) / 1000000;
    return std::chrono::nanoseconds(ms > kMaxMs ? INT64_MAX : static_cast<int64_t>(ms * 1000000));
}

float saturate_to_f32(double d) noexcept {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Result<GravitySettings, ConfigRefusal> gravity_settings_from_json(std::string_view text) {
    json_record::Json doc;
    auto read = json_record::read_text(text, kGravitySpec, doc);
    if (!read) return std::unexpected(ConfigRefusal::Unreadable);
    const json_record::Record& rec = *read;
    GravitySettings out;
    if (auto v = rec.boolean("enabled")) out.config.enabled = *v;
    if (const auto* v = rec.get("emit_threshold_ratio"))
        out.config.emit_threshold_ratio = saturate_to_f32(v->get<double>());
    if (auto v = rec.unsigned_int("decay_half_life_secs")) {
        constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX) / 1'000'000'000;
        out.config.decay_half_life = std::chrono::seconds(static_cast<int64_t>(*v > kMaxSecs ? kMaxSecs : *v));
    }
    if (auto v = rec.unsigned_int("tick_interval_ms")) out.tick_interval_ms = *v;
    if (const auto* v = rec.get("normalization_reference_rate")) {
        out.config.normalization_reference_rate = saturate_to_f32(v->get<double>());
    }
    return out;
}

}  // namespace qel::redex
