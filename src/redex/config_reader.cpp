#include "redex/config_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

// The record's replication settings; the hyphenated spellings it also takes become the words.
ReplicationInput replication_input(const json_record::Record& rec) {
    ReplicationInput in;
    in.factor = rec.unsigned_int("factor");
    in.heartbeat_ms = rec.unsigned_int("heartbeat_ms");
    in.placement = rec.string("placement");
    if (in.placement == "colocation-strict") in.placement = "colocation_strict";
    if (const auto* v = rec.get("pinned_nodes")) in.pinned_nodes = json_record::unsigned_of(*v);
    in.leader_pinned = rec.unsigned_int("leader_pinned");
    in.on_under_capacity = rec.string("on_under_capacity");
    if (in.on_under_capacity == "evict-oldest") in.on_under_capacity = "evict_oldest";
    if (const auto* v = rec.get("replication_budget_fraction")) in.budget_fraction = v->get<double>();
    return in;
}

std::unexpected<FileConfigRefusal> refusal(FileConfigRefusal::Kind kind, uint64_t value = 0, std::string word = {}) {
    return std::unexpected(FileConfigRefusal{kind, value, std::move(word)});
}

Result<ReplicationConfig, FileConfigRefusal> replication_from(const FileConfigInput& in) {
    using K = FileConfigRefusal::Kind;
    const ReplicationInput& r = *in.replication;
    ReplicationConfig c;
    if (r.factor) {
        if (*r.factor > 255) return refusal(K::FactorAboveU8, *r.factor);
        c.factor = static_cast<uint8_t>(*r.factor);
    }
    if (r.heartbeat_ms) c.heartbeat_ms = *r.heartbeat_ms;
    // A placement or policy not given keeps its field's default.
    if (r.placement) {
        if (*r.placement == "standard") {
            c.placement.kind = PlacementStrategy::Kind::Standard;
        } else if (*r.placement == "colocation_strict") {
            c.placement.kind = PlacementStrategy::Kind::ColocationStrict;
        } else if (*r.placement == "pinned") {
            if (!r.pinned_nodes) return refusal(K::PinnedNodesMissing);
            if (r.pinned_nodes->empty()) return refusal(K::PinnedNodesEmpty);
            const auto& nodes = *r.pinned_nodes;
            if (r.leader_pinned && std::find(nodes.begin(), nodes.end(), *r.leader_pinned) == nodes.end())
                return refusal(K::LeaderNotPinned, *r.leader_pinned);
            c.placement.kind = PlacementStrategy::Kind::Pinned;
            c.placement.pinned = nodes;
        } else {
            return refusal(K::UnknownPlacement, 0, *r.placement);
        }
    }
    c.leader_pinned = r.leader_pinned;
    if (r.on_under_capacity) {
        if (*r.on_under_capacity == "withdraw") {
            c.on_under_capacity = UnderCapacityPolicy::Withdraw;
        } else if (*r.on_under_capacity == "evict_oldest") {
            c.on_under_capacity = UnderCapacityPolicy::EvictOldest;
        } else {
            return refusal(K::UnknownUnderCapacity, 0, *r.on_under_capacity);
        }
    }
    if (r.budget_fraction) c.replication_budget_fraction = static_cast<float>(*r.budget_fraction);
    if (auto bad = c.validate()) return refusal(K::Invalid, 0, bad->message);
    return c;
}

// A refusal of file_config_from in the JSON record's key names.
std::string record_refusal_text(const FileConfigRefusal& r) {
    using K = FileConfigRefusal::Kind;
    switch (r.kind) {
        case K::FsyncBothGiven: return "redex config: fsync_every_n and fsync_interval_ms are mutually exclusive";
        case K::FsyncEveryNZero: return "redex config: fsync_every_n must be > 0";
        case K::FsyncIntervalZero: return "redex config: fsync_interval_ms must be > 0";
        case K::FactorAboveU8:
            return "redex config: replication factor must fit in u8 (got " + std::to_string(r.value) + ")";
        case K::PinnedNodesMissing:
            return "redex config: replication pinned_nodes required when placement is \"pinned\"";
        case K::PinnedNodesEmpty:
            return "redex config: replication pinned_nodes must be non-empty when placement is \"pinned\"";
        case K::LeaderNotPinned:
            return "redex config: replication leader_pinned " + std::to_string(r.value) + " is not in pinned_nodes";
        case K::UnknownPlacement:
            return "redex config: unknown replication placement \"" + r.word +
                   "\"; expected \"standard\", \"pinned\" or \"colocation_strict\"";
        case K::UnknownUnderCapacity:
            return "redex config: unknown replication on_under_capacity \"" + r.word +
                   "\"; expected \"withdraw\" or \"evict_oldest\"";
        case K::Invalid: break;
    }
    return "redex config: replication config invalid: " + r.word;
}

}  // namespace

Result<RedexFileConfig, FileConfigRefusal> file_config_from(const FileConfigInput& in) {
    using K = FileConfigRefusal::Kind;
    RedexFileConfig config;
    if (in.persistent) config.persistent = *in.persistent;
    if (in.fsync_every_n) {
        if (in.fsync_interval_ms) return refusal(K::FsyncBothGiven);
        if (*in.fsync_every_n == 0) return refusal(K::FsyncEveryNZero);
        config.fsync = FsyncPolicy::every_n(*in.fsync_every_n);
    } else if (in.fsync_interval_ms) {
        if (*in.fsync_interval_ms == 0) return refusal(K::FsyncIntervalZero);
        config.fsync = FsyncPolicy::interval(fsync_period_from_ms(*in.fsync_interval_ms));
    }
    config.retention_max_events = in.retention_max_events;
    config.retention_max_bytes = in.retention_max_bytes;
    if (in.retention_max_age_ms) config.retention_max_age_ns = retention_ms_to_ns(*in.retention_max_age_ms);
    if (in.replication) {
        auto c = replication_from(in);
        if (!c) return std::unexpected(c.error());
        config.replication = std::move(*c);
    }
    return config;
}

Result<RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text, std::string* why) {
    json_record::Json doc;
    auto read = json_record::read_text(text, kFileSpec, doc);
    if (!read) {
        if (why) *why = "redex config: " + read.error().to_string();
        return std::unexpected(ConfigRefusal::Unreadable);
    }
    const json_record::Record& rec = *read;
    FileConfigInput in;
    in.persistent = rec.boolean("persistent");
    in.fsync_every_n = rec.unsigned_int("fsync_every_n");
    in.fsync_interval_ms = rec.unsigned_int("fsync_interval_ms");
    in.retention_max_events = rec.unsigned_int("retention_max_events");
    in.retention_max_bytes = rec.unsigned_int("retention_max_bytes");
    in.retention_max_age_ms = rec.unsigned_int("retention_max_age_ms");
    const std::pair<const std::optional<uint64_t>&, const char*> limits[] = {
        {in.retention_max_events, "retention_max_events"},
        {in.retention_max_bytes, "retention_max_bytes"},
        {in.retention_max_age_ms, "retention_max_age_ms"},
    };
    for (const auto& [limit, key] : limits) {
        if (limit == uint64_t{0}) {
            if (why) *why = std::string("redex config: ") + key + " must be > 0";
            return std::unexpected(ConfigRefusal::Refused);
        }
    }
    if (auto repl = rec.record("replication")) in.replication = replication_input(*repl);
    auto config = file_config_from(in);
    if (!config) {
        if (why) *why = record_refusal_text(config.error());
        return std::unexpected(ConfigRefusal::Refused);
    }
    return std::move(*config);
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
