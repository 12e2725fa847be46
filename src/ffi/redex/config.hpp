#pragma once
// RedexFileConfigJson and RedexReplicationConfigJson: the file configuration a C caller opens a RedEX
// file with, read by the record reader (object form, or an array of all seven values), and its
// conversion into a RedexFileConfig.

#include <string_view>

#include "base/result.hpp"
#include "redex/config.hpp"

namespace qel::ffi::redex {

enum class ConfigRefusal {
    Unreadable,  // not the record: -3
    Refused,     // a value the file configuration does not allow: -103
};

// The configuration of `text` (UTF-8 already checked); NULL text is the caller's default.
Result<qel::redex::RedexFileConfig, ConfigRefusal> file_config_from_json(std::string_view text);

}  // namespace qel::ffi::redex
