#pragma once
// The repair of a signed announcement a neighbour missed (wire form: announce/repair_wire.hpp).
//
// Announcements travel best effort: a greeting or a relay lost on the way (a socket full while its
// reader waited for a core, a session not yet taken at the far end) was found again only at its origin's
// next periodic re-announce, minutes away. So each node tells its neighbours, at their heartbeats,
// what it took lately, and a neighbour that lacks one of those asks for it:
//   - at a verified heartbeat of neighbour P (at most one digest per half heartbeat interval), this
//     node sends P a digest of the signed announcements with a changed content it took within the last
//     kWindowBeats heartbeat intervals but not within the last half interval (those are still on their
//     way as relays) and not offered to P's session before (each change is offered to a session once),
//     none that came from P or is P's own (newest first, at most kMaxRepairEntries), and of its own
//     version once a session and once after each change of its own content; with nothing of that
//     kind, nothing is sent. A re-announce that changed only the version and time stamp (the periodic
//     pass) is no change: a neighbour that missed it holds the same content. So an idle mesh, whose
//     nodes re-announce all the time, sends no digest;
//   - a digest from P: each entry neither of this node, nor seen (the seen table), nor older than what
//     the index holds of its origin, is wanted; one want goes back to P with all of them, and goes
//     again at P's next heartbeats (at most kWantRounds times, half an interval apart) while any of
//     them is still lacking: a want or an answer lost on the way is made good from this side;
//   - a want from P: this node's own announcement once (at most one per half heartbeat interval to
//     one peer), and each held copy of another origin at that version or newer that the index still
//     holds, within P's relay pace (past the pace, P's catch-up brings it). They go on 0x0C00 and P
//     takes them through its intake like any other copy (the seen table, the ration, the signature).
// A lost digest is not sent again: the change it offered then waits for another neighbour's digest or
// the origin's next re-announce, as before the repair.

#include <cstdint>

#include "zere/control/context.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::control {

// On the receive path, for each verified heartbeat of `peer` on `session_id`; never waits (a digest
// is sent by a detached task).
void repair_on_heartbeat(const ControlContext& ctx, uint64_t peer, uint64_t session_id);

// The 0x0C05 arm.
class RepairArm final : public node::SubprotocolHandler {
public:
    explicit RepairArm(ControlContext ctx) : ctx_(std::move(ctx)) {}
    void handle(const node::InboundEvent& event) override;

private:
    ControlContext ctx_;
};

}  // namespace qel::zere::control
