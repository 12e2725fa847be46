// Greedy DataForts caching and its data-gravity layer on a RedEX manager, switched from C. The two
// enables read their JSON configuration on the record reader (object, or an array of every value in
// record order), fill in the defaults and hand the result to the manager. Both take the mesh node
// reference over on every path. None of these exports waits on a runtime.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/record_codec.hpp"
#include "dataforts/greedy/config.hpp"
#include "dataforts/greedy/install.hpp"
#include "ffi/redex/greedy.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"
#include "redex/gravity.hpp"

namespace {

using qel::json_record::Field;
using qel::json_record::Kind;
using NodePtr = std::shared_ptr<qel::zere::node::ZereNode>;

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
constexpr qel::json_record::RecordSpec kGreedySpec{"RedexGreedyConfigJson", kGreedyFields, 9};

constexpr Field kGravityFields[] = {
    {"enabled", Kind::Bool},
    {"emit_threshold_ratio", Kind::Number},
    {"decay_half_life_secs", Kind::Unsigned},
    {"tick_interval_ms", Kind::Unsigned},
    {"normalization_reference_rate", Kind::Number},
};
constexpr qel::json_record::RecordSpec kGravitySpec{"RedexGravityConfigJson", kGravityFields, 5};

// A JSON number as a 32-bit float: beyond the float range it is an infinity (which the manager's
// finiteness checks refuse), never an out-of-range conversion.
float to_f32(double d) noexcept {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::optional<float> number(const qel::json_record::Record& rec, std::string_view field) {
    const auto* v = rec.get(field);
    if (v == nullptr) return std::nullopt;
    return to_f32(v->get<double>());
}

// Takes the mesh node out of its reference cell, as qel_zere_arc_free does; the cell stays behind
// released. A block of another kind is not a reference: it is left alone.
using qel::ffi::zere::TakenRef;

// The record of `text`, or its code; nullopt inside: every default.
qel::Result<std::optional<qel::json_record::Record>, int32_t> read_config(const char* text,
                                                                          const qel::json_record::RecordSpec& spec,
                                                                          qel::json_record::Json& doc) {
    if (text == nullptr || *text == '\0') return std::optional<qel::json_record::Record>();
    const std::string_view view(text);
    if (!qel::utf8_valid(view)) return std::unexpected(qel::ffi::kInvalidUtf8);
    auto read = qel::json_record::read_text(view, spec, doc);
    if (!read) return std::unexpected(qel::ffi::kMalformed);
    return std::optional<qel::json_record::Record>(std::move(*read));
}

// Steps shared by both enables: the reference taken over, the handle entered, then `body` with the
// manager and the node.
template <class Body>
int32_t enable_with(RedexHandle* redex, ZereNodeRef* mesh, Body&& body) {
    TakenRef taken = qel::ffi::zere::take_node_ref(mesh);
    NodePtr node = std::move(taken.node);
    if (taken.state == TakenRef::State::Foreign) return qel::ffi::kNullPointer;
    if (taken.state == TakenRef::State::Released) return qel::ffi::kHandleClosed;
    return qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return qel::ffi::kNullPointer;
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return qel::ffi::kHandleClosed;
        return body(*redex->state, std::move(node));
    });
}

// Enters a manager handle for the switches without a configuration: -1 NULL or another kind, -8 closed.
template <class Body>
int32_t with_manager(RedexHandle* redex, Body&& body) {
    if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return qel::ffi::kNullPointer;
    return qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return qel::ffi::kHandleClosed;
        body(**redex->state);
        return qel::ffi::kOk;
    });
}

}  // namespace

namespace qel::ffi::redex {

Result<dataforts::greedy::GreedyConfig, int32_t> greedy_config_from_json(const char* text) {
    namespace greedy = qel::dataforts::greedy;
    json_record::Json doc;
    auto read = read_config(text, kGreedySpec, doc);
    if (!read) return std::unexpected(read.error());
    greedy::GreedyConfig config;
    const auto& rec = *read;
    if (!rec) return config;
    if (const auto* v = rec->get("scopes")) config.scopes = json_record::strings_of(*v);
    if (auto v = rec->unsigned_int("proximity_max_rtt_ms")) config.set_proximity_max_rtt_ms(*v);
    if (auto v = rec->unsigned_int("per_channel_cap_bytes")) config.per_channel_cap_bytes = *v;
    if (auto v = rec->unsigned_int("total_cap_bytes")) config.total_cap_bytes = *v;
    if (auto v = number(*rec, "bandwidth_budget_fraction")) config.bandwidth_budget_fraction = *v;
    if (auto v = rec->unsigned_int("nic_peak_bytes_per_s")) config.nic_peak_bytes_per_s = *v;
    if (auto v = rec->unsigned_int("observer_inflight_cap")) config.set_observer_inflight_cap(*v);
    if (auto v = rec->string("intent_match")) {
        auto m = greedy::parse_intent_match(*v);
        if (!m) return std::unexpected(kRedex);
        config.intent_match = *m;
    }
    if (auto v = rec->string("colocation_policy")) {
        auto p = greedy::parse_colocation_policy(*v);
        if (!p) return std::unexpected(kRedex);
        config.colocation_policy = *p;
    }
    return config;
}

Result<GravitySettings, int32_t> gravity_config_from_json(const char* text) {
    json_record::Json doc;
    auto read = read_config(text, kGravitySpec, doc);
    if (!read) return std::unexpected(read.error());
    GravitySettings out;
    const auto& rec = *read;
    if (!rec) return out;
    if (auto v = rec->boolean("enabled")) out.config.enabled = *v;
    if (auto v = number(*rec, "emit_threshold_ratio")) out.config.emit_threshold_ratio = *v;
    if (auto v = rec->unsigned_int("decay_half_life_secs")) {
        // Kept within what a nanosecond count can carry, so later arithmetic never wraps.
        constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX) / 1'000'000'000;
        out.config.decay_half_life = std::chrono::seconds(static_cast<int64_t>(*v > kMaxSecs ? kMaxSecs : *v));
    }
    // 0 is kept: the gravity task takes its smallest usable period, the default of 500 ms, for it.
    if (auto v = rec->unsigned_int("tick_interval_ms")) out.tick_interval_ms = *v;
    if (auto v = number(*rec, "normalization_reference_rate")) out.config.normalization_reference_rate = *v;
    return out;
}

}  // namespace qel::ffi::redex

extern "C" {

QEL_EXPORT int32_t qel_redex_enable_greedy_dataforts(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json) {
    return enable_with(
        redex, mesh, [config_json](const std::shared_ptr<qel::redex::Redex>& r, NodePtr node) -> int32_t {
            auto config = qel::ffi::redex::greedy_config_from_json(config_json);
            if (!config) return config.error();
            // The manager refuses the caps, fraction and proximity, and an in-flight cap above its limit.
            auto done = qel::dataforts::greedy::enable_greedy_dataforts(r, std::move(node), std::move(*config));
            return done ? qel::ffi::kOk : qel::ffi::redex::kRedex;
        });
}

QEL_EXPORT int32_t qel_redex_disable_greedy_dataforts(RedexHandle* redex) {
    return with_manager(redex, [](qel::redex::Redex& r) { qel::dataforts::greedy::disable_greedy_dataforts(r); });
}

QEL_EXPORT int32_t qel_redex_enable_gravity_for_greedy(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json) {
    return enable_with(redex, mesh,
                       [config_json](const std::shared_ptr<qel::redex::Redex>& r, NodePtr node) -> int32_t {
                           auto settings = qel::ffi::redex::gravity_config_from_json(config_json);
                           if (!settings) return settings.error();
                           // The heat sink is the node's island heat publisher.
                           auto done = qel::dataforts::greedy::enable_gravity_for_greedy(*r, *node, settings->config,
                                                                                         settings->tick_interval_ms);
                           return done ? qel::ffi::kOk : qel::ffi::redex::kRedex;
                       });
}

QEL_EXPORT int32_t qel_redex_disable_gravity_for_greedy(RedexHandle* redex) {
    return with_manager(redex, [](qel::redex::Redex& r) { r.disable_gravity_for_greedy(); });
}

QEL_EXPORT uint64_t qel_redex_greedy_cached_channel_count(RedexHandle* redex) {
    return qel::ffi::guarded<uint64_t>(0, [&]() -> uint64_t {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return 0;
        return (*redex->state)->greedy_cached_channel_count();
    });
}

QEL_EXPORT char* qel_redex_greedy_prometheus_text(RedexHandle* redex) {
    return qel::ffi::guarded<char*>(nullptr, [&]() -> char* {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return nullptr;
        return qel::ffi::heap_c_string((*redex->state)->greedy_prometheus_text());
    });
}

}  // extern "C"
