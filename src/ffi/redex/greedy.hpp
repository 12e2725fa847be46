#pragma once
// RedexGreedyConfigJson and RedexGravityConfigJson: the configurations a C caller switches greedy
// caching and its gravity layer on with, read by the record reader (object form, or an array of
// every value in key order) with the defaults filled in. The manager checks the values itself.

#include <cstdint>

#include "base/result.hpp"
#include "dataforts/greedy/config.hpp"
#include "redex/gravity.hpp"

namespace qel::ffi::redex {

struct GravitySettings {
    qel::redex::GravityConfig config;
    uint64_t tick_interval_ms = qel::redex::kDefaultGravityTickMs;
};

// NULL or "" gives every default. Failures are the export's codes: -2 (not UTF-8), -3 (not the
// record), -103 (an intent or colocation word outside its three values).
Result<dataforts::greedy::GreedyConfig, int32_t> greedy_config_from_json(const char* text);
Result<GravitySettings, int32_t> gravity_config_from_json(const char* text);

}  // namespace qel::ffi::redex
