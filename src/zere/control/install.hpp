#pragma once
// The control arms' shared context as a node's assembly installed it: the 0x0C00 announcement arm and
// the 0x0C01 departure arm share one ControlContext (and so one seen table, one rate table and one
// notice sequence).

#include <memory>

#include "zere/control/context.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::control {

// The context of the arms installed on `node`; nullptr state when none is installed.
ControlContext installed_control(const node::ZereNode& node);

}  // namespace qel::zere::control
