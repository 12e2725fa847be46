#pragma once
// Free JSON values inside the MCP records: the shared text-mode value reader (base/json_value_text.hpp).

#include <nlohmann/json.hpp>

#include "base/json_value_text.hpp"

namespace qel::mcp {

using json_record::parse_json_value;
using json_record::read_json_value;

}  // namespace qel::mcp
