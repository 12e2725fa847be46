#pragma once
// The overflow settings as JSON text, read by the mesh blob adapter's new and set calls of the C face
// and written by its config call. An empty text is the defaults. Otherwise one value: an object (keys
// in any order, unknown keys skipped, none twice) or an array of up to six values in field order. `enabled`
// is true or false; ratios any number or null; counts a non-negative integer or null; `scope` a string
// whose ASCII letters are folded to lower case ("node", "zone", "region", "zere") or null. A missing
// or null field takes its default.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dataforts/overflow.hpp"

namespace qel::dataforts {

Result<OverflowConfig, TextError> read_overflow_config(std::string_view text);

// Compact, keys in field order; ratios in their shortest round-trip form with ".0" kept on whole values.
std::string write_overflow_config(const OverflowConfig& config);

}  // namespace qel::dataforts
