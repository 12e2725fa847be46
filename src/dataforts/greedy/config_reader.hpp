#pragma once
// The reader of greedy caching's configuration as a JSON record, RedexGreedyConfigJson (object form,
// or an array of every value in field order). A value not given keeps the default of its field in
// config.hpp; the manager checks the values it is handed.

#include <string_view>

#include "base/result.hpp"
#include "dataforts/greedy/config.hpp"
#include "redex/config_reader.hpp"

namespace qel::dataforts::greedy {

// The configuration of `text` (UTF-8 already checked). Refused: an intent or colocation word outside
// its three values.
Result<GreedyConfig, redex::ConfigRefusal> greedy_config_from_json(std::string_view text);

}  // namespace qel::dataforts::greedy
