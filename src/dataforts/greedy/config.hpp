#pragma once
// Greedy placement configuration: the nine options with their defaults, units and text forms, the
// validation in its fixed order, and the table of workload classes the intent check evaluates against
// the node's own capabilities.
//
// Defaults: scopes empty (no scope check), proximity_max_rtt 200 ms, per-channel cap 100 MiB (the byte
// retention of every cache file), total cap 10 GiB, bandwidth fraction 0.25 of a network peak of
// 125,000,000 bytes/s (absent or 0), 1024 events processed at once (a given 0 is 1), intent
// "any_of_local_capabilities", colocation "soft_preference".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/tags.hpp"

namespace qel::dataforts::greedy {

enum class IntentMatch : uint8_t { Disabled = 0, AnyOfLocalCapabilities = 1, Strict = 2 };
enum class ColocationPolicy : uint8_t { Ignore = 0, SoftPreference = 1, StrictRequired = 2 };

std::string_view to_string(IntentMatch m) noexcept;
std::string_view to_string(ColocationPolicy p) noexcept;

// The text forms, matched exactly (case-sensitive). Errors: "greedy intent_match {} unknown (expected
// disabled, any_of_local_capabilities, strict)" and "greedy colocation_policy {} unknown (expected
// ignore, soft_preference, strict_required)", the given text in place of {}.
Result<IntentMatch, std::string> parse_intent_match(std::string_view text);
Result<ColocationPolicy, std::string> parse_colocation_policy(std::string_view text);

inline constexpr uint64_t kMinPerChannelCapBytes = 1048576;
inline constexpr uint64_t kDefaultNicPeakBytesPerSec = 125000000;
// The admission semaphore's permit limit: a larger in-flight cap is refused.
inline constexpr uint64_t kMaxObserverInflightCap = (uint64_t{1} << 61) - 1;

struct GreedyConfig {
    std::vector<std::string> scopes;
    // Kept as seconds and nanoseconds, as given in milliseconds.
    uint64_t proximity_max_rtt_secs = 0;
    uint32_t proximity_max_rtt_nanos = 200'000'000;
    uint64_t per_channel_cap_bytes = 104857600;
    uint64_t total_cap_bytes = 10737418240ull;
    float bandwidth_budget_fraction = 0.25f;
    std::optional<uint64_t> nic_peak_bytes_per_s;
    uint64_t observer_inflight_cap = 1024;
    IntentMatch intent_match = IntentMatch::AnyOfLocalCapabilities;
    ColocationPolicy colocation_policy = ColocationPolicy::SoftPreference;

    // The option in milliseconds: ms / 1000 seconds, (ms % 1000) x 1,000,000 nanoseconds.
    void set_proximity_max_rtt_ms(uint64_t ms) noexcept {
        proximity_max_rtt_secs = ms / 1000;
        proximity_max_rtt_nanos = static_cast<uint32_t>((ms % 1000) * 1'000'000);
    }
    // A given 0 becomes 1.
    void set_observer_inflight_cap(uint64_t cap) noexcept { observer_inflight_cap = cap == 0 ? 1 : cap; }

    // The admission permits: observer_inflight_cap, 0 read as 1.
    uint64_t inflight_permits() const noexcept { return observer_inflight_cap == 0 ? 1 : observer_inflight_cap; }
    // The network peak in bytes per second (absent or 0: 125,000,000).
    uint64_t nic_peak() const noexcept {
        return nic_peak_bytes_per_s && *nic_peak_bytes_per_s != 0 ? *nic_peak_bytes_per_s : kDefaultNicPeakBytesPerSec;
    }
    // The I/O budget's refill rate and capacity: peak x fraction, in double precision.
    double budget_rate() const noexcept {
        return static_cast<double>(nic_peak()) * static_cast<double>(bandwidth_budget_fraction);
    }
};

struct GreedyConfigError {
    enum class Kind : uint8_t {
        PerChannelCapTooSmall,
        TotalCapBelowPerChannel,
        BandwidthFractionOutOfRange,
        ProximityZero,
        InflightCapTooLarge,
    };
    Kind kind = Kind::ProximityZero;
    uint64_t a = 0;  // the refused value (caps, in-flight cap)
    uint64_t b = 0;  // the bound it is compared with
    float fraction = 0;

    std::string to_string() const;
    friend bool operator==(const GreedyConfigError&, const GreedyConfigError&) = default;
};

// The checks in order (per-channel cap, total cap, fraction, proximity, then the in-flight cap
// against the permit limit); the first failure.
std::optional<GreedyConfigError> validate(const GreedyConfig& config);

// What the front doors report for a refused configuration: "greedy config invalid: {}".
std::string front_door_text(const GreedyConfigError& error);

// ---- workload classes ---------------------------------------------------------------------------

// One test of a workload class, on a set of tags.
struct ClassPredicate {
    // The given tag exactly (the text of the tag, value included or absent).
    struct ExactTag {
        std::string text;
    };
    // Any axis tag on the axis.
    struct AnyOnAxis {
        zere::capability::TagAxis axis;
    };
    // Any axis tag on the axis with the key, with or without a value.
    struct AnyWithKey {
        zere::capability::TagAxis axis;
        std::string key;
    };
    // An axis tag with the key whose value, read as a number, is at least `bound`.
    struct NumericAtLeast {
        zere::capability::TagAxis axis;
        std::string key;
        double bound = 0;
    };
    std::variant<ExactTag, AnyOnAxis, AnyWithKey, NumericAtLeast> test;

    bool holds_for(const std::vector<zere::capability::Tag>& tags) const;
};

// Class name -> its predicates (all must hold), in key order.
using WorkloadClasses = std::map<std::string, std::vector<ClassPredicate>, std::less<>>;

// "cpu-bound", "inference", "ml-training", "sensor-telemetry".
WorkloadClasses default_gravity_classes();

}  // namespace qel::dataforts::greedy
