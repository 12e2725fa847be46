#pragma once
// The reader of the database configuration as a JSON record, QelDbOpenConfigJson: {"origin_hash": n,
// "persistent": b, "with_tasks": b, "with_memories": b} (object form, or an array of the values in
// field order; origin_hash required). A switch not given keeps its field's default in qeldb.hpp.

#include <string_view>

#include "base/result.hpp"
#include "cortex/qeldb.hpp"

namespace qel::cortex {

// The configuration of `text` (UTF-8 already checked), or nothing when it is not the record.
Result<QelDbConfig, TextError> qeldb_config_from_json(std::string_view text);

}  // namespace qel::cortex
