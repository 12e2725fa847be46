#pragma once
// The intake of the 0x0C00 arm (announcement_arm.hpp): each event is one capability announcement (JSON
// text) from neighbour S, taken in these steps, any refusal dropping the event silently:
//   1. read it (object or positional array; only whitespace may follow the value);
//   2. each allow-list holds at most 64 entries;
//   3. hop count 0 only from the origin itself (node_id = S); never one announcing this node;
//   4. a (node id, version, unsigned) key already in the seen table, or older than the versions of
//      its origin and kind the table keeps, is a duplicate;
//      a fresh one is then taken only within the intake ration of its neighbour and of all neighbours
//      (tables.hpp), before any signature is checked;
//   5. unsigned ones only when the node does not require signatures; a present signature must verify;
//   6. the node id must be the one derived from the entity id;
//   7. a signed hop-0 announcement binds S to its entity (a node id bound to another entity refuses);
//   8. the key enters the seen table;
//   9. hop count h >= 1 teaches the route (origin, via S, metric h + 2) when S's session address is
//      registered to S;
//  10. while h < 15 the copy with hop count h + 1 is written anew and fanned out (fan_out.hpp);
//  11. the reserved metadata keys are stripped (the relayed copy keeps them);
//  12. from a peer, the "heat:" tags are bounded;
//  13. the announcement goes into the capability index (a version not newer is ignored there).

#include <cstdint>
#include <span>

#include "runtime/runtime.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/context.hpp"
#include "zere/control/relay_pace.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::control {

enum class AnnouncementOutcome : uint8_t {
    Accepted,
    ParseError,
    AllowListTooLong,
    NotFromOrigin,
    Duplicate,
    UnsignedRefused,
    BadSignature,
    NodeIdMismatch,
    BindingRefused,
    Rationed,
};

// Signed announcements the index took are also held (tables.hpp), one per origin, as relayed; a newly
// connected peer is handed them (hand_over_announcements, relay_pace.hpp).

// Runs the steps above for one event from `sender`.
AnnouncementOutcome accept_announcement(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes);

}  // namespace qel::zere::control
