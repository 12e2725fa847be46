#pragma once
// Evaluation of a planned operator tree into its complete row list: children first (for a join the
// whole left subtree before the right), the first error ends everything.

#include <cstdint>
#include <vector>

#include "zeredb/chain_reader.hpp"
#include "zeredb/limits.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb {

// Checks, without recursion and before anything is read, that the plan stays within the depth and
// node limits (shared children count once per use) and that no aggregate groups by a payload field.
DbResult<void> check_plan(const ZereQuery& query, const QueryLimits& limits);

// The origins every read operator of the plan reads (duplicates possible). Call after check_plan.
std::vector<uint64_t> read_origins(const OperatorNode& root);

DbResult<Rows> evaluate(const OperatorNode& node, const ChainReader& reader, Budget& budget);

}  // namespace qel::zeredb
