#include "dataforts/greedy/config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "redex/config.hpp"
#include "zere/predicate/numbers.hpp"

namespace qel::dataforts::greedy {

using zere::capability::Tag;
using zere::capability::TagAxis;

std::string_view to_string(IntentMatch m) noexcept {
    switch (m) {
        case IntentMatch::Disabled: return "disabled";
        case IntentMatch::AnyOfLocalCapabilities: return "any_of_local_capabilities";
        case IntentMatch::Strict: return "strict";
    }
    return "?";
}

std::string_view to_string(ColocationPolicy p) noexcept {
    switch (p) {
        case ColocationPolicy::Ignore: return "ignore";
        case ColocationPolicy::SoftPreference: return "soft_preference";
        case ColocationPolicy::StrictRequired: return "strict_required";
    }
    return "?";
}

Result<IntentMatch, std::string> parse_intent_match(std::string_view text) {
    for (auto m : {IntentMatch::Disabled, IntentMatch::AnyOfLocalCapabilities, IntentMatch::Strict})
        if (text == to_string(m)) return m;
    return std::unexpected(
        fmt::format("greedy intent_match {} unknown (expected disabled, any_of_local_capabilities, strict)", text));
}

Result<ColocationPolicy, std::string> parse_colocation_policy(std::string_view text) {
    for (auto p : {ColocationPolicy::Ignore, ColocationPolicy::SoftPreference, ColocationPolicy::StrictRequired})
        if (text == to_string(p)) return p;
    return std::unexpected(
        fmt::format("greedy colocation_policy {} unknown (expected ignore, soft_preference, strict_required)", text));
}

std::string GreedyConfigError::to_string() const {
    switch (kind) {
        case Kind::PerChannelCapTooSmall: return fmt::format("greedy per_channel_cap_bytes {} below minimum {}", a, b);
        case Kind::TotalCapBelowPerChannel:
            return fmt::format("greedy total_cap_bytes {} must be \u2265 per_channel_cap_bytes {}", a, b);
        case Kind::BandwidthFractionOutOfRange:
            return fmt::format("greedy bandwidth_budget_fraction {} outside (0.0, 1.0] or non-finite",
                               redex::format_f32_shortest(fraction));
        case Kind::ProximityZero: return "greedy proximity_max_rtt must be non-zero";
        case Kind::InflightCapTooLarge: return fmt::format("greedy observer_inflight_cap {} above maximum {}", a, b);
    }
    return {};
}

std::optional<GreedyConfigError> validate(const GreedyConfig& c) {
    using K = GreedyConfigError::Kind;
    if (c.per_channel_cap_bytes < kMinPerChannelCapBytes)
        return GreedyConfigError{K::PerChannelCapTooSmall, c.per_channel_cap_bytes, kMinPerChannelCapBytes, 0};
    if (c.total_cap_bytes < c.per_channel_cap_bytes)
        return GreedyConfigError{K::TotalCapBelowPerChannel, c.total_cap_bytes, c.per_channel_cap_bytes, 0};
    const float f = c.bandwidth_budget_fraction;
    if (!std::isfinite(f) || !(f > 0.0f) || f > 1.0f) return GreedyConfigError{K::BandwidthFractionOutOfRange, 0, 0, f};
    if (c.proximity_max_rtt_secs == 0 && c.proximity_max_rtt_nanos == 0) return GreedyConfigError{K::ProximityZero};
    if (c.observer_inflight_cap > kMaxObserverInflightCap)
        return GreedyConfigError{K::InflightCapTooLarge, c.observer_inflight_cap, kMaxObserverInflightCap, 0};
    return std::nullopt;
}

std::string front_door_text(const GreedyConfigError& error) {
    return fmt::format("greedy config invalid: {}", error.to_string());
}

// ---- workload classes ---------------------------------------------------------------------------

bool ClassPredicate::holds_for(const std::vector<Tag>& tags) const {
    return std::visit(
        [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        for (const Tag& tag : tags) {
            if constexpr (std::is_same_v<T, ExactTag>) {
                if (tag.to_string() == t.text) return true;
            } else if constexpr (std::is_same_v<T, AnyOnAxis>) {
                if (tag.is_axis() && tag.axis() == t.axis) return true;
            } else if constexpr (std::is_same_v<T, AnyWithKey>) {
                if (tag.is_axis() && tag.axis() == t.axis && tag.key() == t.key) return true;
            } else {
                if (tag.kind() != Tag::Kind::AxisKeyValue || tag.axis() != t.axis || tag.key() != t.key) continue;
                const auto n = zere::predicate::parse_number(tag.value());
                if (n && *n >= t.bound) return true;
            }
        }
        return false;
        },
        test);
}

WorkloadClasses default_gravity_classes() {
    WorkloadClasses classes;
    classes["cpu-bound"] = {ClassPredicate{ClassPredicate::NumericAtLeast{TagAxis::Hardware, "cpu_cores", 4.0}}};
    classes["inference"] = {ClassPredicate{ClassPredicate::ExactTag{"hardware.gpu"}},
                            ClassPredicate{ClassPredicate::AnyWithKey{TagAxis::Software, "model"}}};
    classes["ml-training"] = {ClassPredicate{ClassPredicate::ExactTag{"hardware.gpu"}},
                              ClassPredicate{ClassPredicate::NumericAtLeast{TagAxis::Hardware, "gpu.vram_gb", 24.0}}};
    classes["sensor-telemetry"] = {ClassPredicate{ClassPredicate::AnyOnAxis{TagAxis::Devices}}};
    return classes;
}

}  // namespace qel::dataforts::greedy
