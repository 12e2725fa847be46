#pragma once
// The reader of a RedEX file's configuration as a JSON record: RedexFileConfigJson with
// RedexReplicationConfigJson inside (object form, or an array of all seven values), turned into a
// RedexFileConfig. A value not given keeps the default of its field in config.hpp.

#include <string_view>

#include "base/result.hpp"
#include "redex/config.hpp"

namespace qel::redex {

enum class ConfigRefusal {
    Unreadable,  // not the record
    Refused,     // a value the file configuration does not allow
};

// The configuration of `text` (UTF-8 already checked).
Result<RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text);

}  // namespace qel::redex
