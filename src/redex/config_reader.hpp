#pragma once
// The readers of RedEX's configurations as JSON records (object form, or an array of every value in
// field order): a file's, RedexFileConfigJson with RedexReplicationConfigJson inside, turned into a
// RedexFileConfig; and the gravity layer's, RedexGravityConfigJson. A value not given keeps the
// default of its field in config.hpp or gravity.hpp.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "redex/config.hpp"
#include "redex/gravity.hpp"

namespace qel::redex {

enum class ConfigRefusal {
    Unreadable,  // not the record
    Refused,     // a value the file configuration does not allow
};

// The configuration of `text` (UTF-8 already checked).
Result<RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text);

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
