#pragma once
// The readers of RedEX's configurations as JSON records (object form, or an array of every value in
// field order): a file's, RedexFileConfigJson with RedexReplicationConfigJson inside, turned into a
// RedexFileConfig; and the gravity layer's, RedexGravityConfigJson. A value not given keeps the
// default of its field in config.hpp or gravity.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "redex/config.hpp"
#include "redex/gravity.hpp"

namespace qel::redex {

enum class ConfigRefusal {
    Unreadable,  // not the record
    Refused,     // a value the file configuration does not allow
};

// A file's configuration as a caller gives it: every value optional, and one not given keeps the
// default of its field in config.hpp. Both faces fill it (the C export from its JSON record, the
// Python class from its keyword arguments) and build the configuration with file_config_from.
struct ReplicationInput {
    std::optional<uint64_t> factor;
    std::optional<uint64_t> heartbeat_ms;
    std::optional<std::string> placement;  // "standard", "colocation_strict" or "pinned"
    std::optional<std::vector<uint64_t>> pinned_nodes;
    std::optional<uint64_t> leader_pinned;
    std::optional<std::string> on_under_capacity;  // "withdraw" or "evict_oldest"
    std::optional<double> budget_fraction;
};

struct FileConfigInput {
    std::optional<bool> persistent;
    std::optional<uint64_t> fsync_every_n;
    std::optional<uint64_t> fsync_interval_ms;
    std::optional<uint64_t> retention_max_events;
    std::optional<uint64_t> retention_max_bytes;
    std::optional<uint64_t> retention_max_age_ms;
    std::optional<ReplicationInput> replication;  // none: the file is not replicated
};

// Why file_config_from refused, in the order it checks; each face words it.
struct FileConfigRefusal {
    enum class Kind {
        FsyncBothGiven,  // fsync_every_n and fsync_interval_ms
        FsyncEveryNZero,
        FsyncIntervalZero,
        FactorAboveU8,       // value: the factor
        PinnedNodesMissing,  // placement "pinned" without nodes
        PinnedNodesEmpty,
        LeaderNotPinned,       // value: the leader
        UnknownPlacement,      // word: the placement given
        UnknownUnderCapacity,  // word: the policy given
        Invalid,               // word: ReplicationConfig::validate's message
    };
    Kind kind = Kind::Invalid;
    uint64_t value = 0;
    std::string word;
};

Result<RedexFileConfig, FileConfigRefusal> file_config_from(const FileConfigInput& in);

// The configuration of `text` (UTF-8 already checked). The record also takes "colocation-strict" and
// "evict-oldest", and refuses a retention limit of 0. On a refusal, `why` (when given) receives the
// reason in the record's own key names, for the C face's last-error text.
Result<RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text, std::string* why = nullptr);

// The gravity layer's configuration and the period of its task.
struct GravitySettings {
    GravityConfig config;
    uint64_t tick_interval_ms = kDefaultGravityTickMs;
};

// The settings of `text` (UTF-8 already checked). The half-life is kept within what a nanosecond
// count carries; a tick of 0 is kept (the task takes its default period for it).
Result<GravitySettings, ConfigRefusal> gravity_settings_from_json(std::string_view text);

// An fsync period given in milliseconds (both faces take milliseconds); saturates rather than
// wrapping beyond the range of a nanosecond count.
std::chrono::nanoseconds fsync_period_from_ms(uint64_t ms) noexcept;

// A JSON number as a 32-bit float: beyond the float range it is an infinity (which the consumers'
// finiteness checks refuse), never an out-of-range conversion.
float saturate_to_f32(double d) noexcept;

}  // namespace qel::redex
