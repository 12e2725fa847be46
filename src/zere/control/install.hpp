#pragma once
// Puts the control arms on a node under construction: the 0x0C00 announcement arm and the 0x0C01
// departure arm share one ControlContext (and so one seen table, one rate table and one notice
// sequence), and the node's peer-loss hook starts departure notices through it.

#include <memory>

#include "zere/control/context.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::control {

// Installs both arms and the departure-notice start; returns the shared context.
ControlContext install_control(const node::ZereNode& node);

// The context of the arms installed on `node`; nullptr state when none is installed.
ControlContext installed_control(const node::ZereNode& node);

}  // namespace qel::zere::control
