#pragma once
// RedexGreedyConfigJson and RedexGravityConfigJson: the configurations a C caller switches greedy
// caching and its gravity layer on with, read by their subsystems' readers
// (dataforts/greedy/config_reader, redex/config_reader); here only the export's codes are added. The
// manager checks the values itself.

#include <cstdint>

#include "base/result.hpp"
#include "dataforts/greedy/config.hpp"
#include "redex/config_reader.hpp"

namespace qel::ffi::redex {

using GravitySettings = qel::redex::GravitySettings;

// NULL or "" gives every default. Failures are the export's codes: -2 (not UTF-8), -3 (not the
// record), -103 (an intent or colocation word outside its three values).
Result<dataforts::greedy::GreedyConfig, int32_t> greedy_config_from_json(const char* text);
Result<GravitySettings, int32_t> gravity_config_from_json(const char* text);

}  // namespace qel::ffi::redex
