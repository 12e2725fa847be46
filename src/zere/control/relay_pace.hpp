#pragma once
// The tasks that bring a neighbour the announcements it is owed (RelayPace, tables.hpp): the hand-over
// to a newly connected peer and the catch-up of a neighbour whose relays fell behind its pace.

#include <cstdint>

#include "runtime/runtime.hpp"
#include "zere/control/context.hpp"

namespace qel::zere::control {

// Hands `peer` (a newly connected neighbour) every held announcement the index still holds at that
// version, none of the peer itself, paced with the relays to it. Ends once the peer has them all, once
// it is gone, or at once when a catch-up already runs for it (which now starts from the beginning).
rt::Task<void> hand_over_announcements(ControlContext ctx, uint64_t peer);

// The hand-over of a session's bring-up, detached, recorded with the session (SessionHandOvers): to be
// repeated when the peer's session has carried nothing from it yet; none when the session's first
// heartbeat handed over already.
void hand_over_at_bring_up(const ControlContext& ctx, uint64_t peer);
// The first heartbeat of `session_id` of `peer`: hands over unless that session was handed over once
// heard (once more when its hand-over went out before it was heard; a first time when its bring-up
// made none, as for a session answered beyond the greetings that may wait at once).
void hand_over_if_unheard(const ControlContext& ctx, uint64_t peer, uint64_t session_id);

// The catch-up task of `peer`, started detached when a relay finds it fell behind.
void start_catch_up(const ControlContext& ctx, uint64_t peer);

// A relay of `origin`'s announcement (`payload`) to `peer` within the peer's pace: true when it is to
// be sent now. Otherwise (past the pace, or `may_send` false) it is left to the peer's catch-up, started
// here when the peer just fell behind, and counted in `fan_out_paced`.
bool relay_within_pace(const ControlContext& ctx, uint64_t peer, uint64_t origin, const Bytes& payload,
                       bool may_send = true);

// Whether the index still holds an entry of `origin` at `version`: a copy the index replaced, let
// expire or took from a failed peer is not handed on.
bool indexed_at(const folds::CapabilityFold& index, uint64_t origin, uint64_t version);

}  // namespace qel::zere::control
