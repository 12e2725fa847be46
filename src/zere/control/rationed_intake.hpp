#pragma once
// Announcements the intake ration refused are kept (RationedAnnouncements, tables.hpp) and taken by one
// task of the node once the ration has room for their neighbour again, through the same steps as on
// arrival; the task ends when none is left.

#include <cstdint>
#include <span>

#include "zere/control/context.hpp"

namespace qel::zere::control {

// Keeps `bytes` (refused by the ration, from `sender`), starting the task that takes them when none runs.
void keep_rationed(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes);

}  // namespace qel::zere::control
