#pragma once
// The Python Redex object's state, for the classes opened over a manager (the Cortex models).

#include <memory>
#include <optional>
#include <string>

#include "boundary/common.hpp"

namespace qel::redex {
class Redex;
}

namespace qel::py {

struct RedexObject {
    std::optional<std::string> dir;
    std::shared_ptr<redex::Redex> manager;
};

// The `redex` argument of an open: a Redex, else the wrong-type TypeError for 'Redex' carrying the
// argument's note. The manager is shared, so it lives while the opened model does.
std::shared_ptr<redex::Redex> extract_redex_arg(pyb::handle h, const char* name = "redex");

}  // namespace qel::py
