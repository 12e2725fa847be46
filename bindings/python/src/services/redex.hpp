#pragma once
// What other binding files use of the RedEX classes.

#include <memory>

#include "boundary/common.hpp"
#include "redex/manager.hpp"

namespace qel::py {

// The manager of a `Redex` argument; TypeError naming the argument for anything else.
std::shared_ptr<redex::Redex> redex_manager_arg(const pyb::object& v, const char* name = "redex");

}  // namespace qel::py
