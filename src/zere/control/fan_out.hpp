#pragma once
// The fan-out of an accepted capability announcement: one task per announcement passes the relayed
// copy (already written with its hop count raised) to every connected neighbour except the one it came
// from and the one that is the best route towards the announcing node, and sends nothing to a
// suppressed address. A neighbour past its pace is left out and brought the announcement by its
// catch-up (RelayPace, tables.hpp). The neighbour list is a snapshot taken once; every copy is sealed for its
// session first and the copies leave together (several per system call), bounded by the 5 s datagram
// deadline; a copy that fails or is late is passed over (counted in `fan_out_failures`).

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "runtime/runtime.hpp"
#include "zere/control/context.hpp"

namespace qel::zere::control {

// Spawns the fan-out task of `payload` (announcement JSON) for the announcement of `origin` received
// from neighbour `sender`, detached; returns at once. At most 64 fan-outs are in flight on the node's
// transport: beyond that no task is spawned (false, counted in `fan_out_busy`) and the relay is left to
// each neighbour's catch-up.
bool spawn_capability_fan_out(const ControlContext& ctx, Bytes payload, uint64_t origin, uint64_t sender);

// The task itself, for callers that want to await it.
rt::Task<void> capability_fan_out(ControlContext ctx, Bytes payload, uint64_t origin, uint64_t sender);

}  // namespace qel::zere::control
