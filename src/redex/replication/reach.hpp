#pragma once
// Reaching a member this node holds no session with, over the routes the mesh already has.
//
// The members of a list need not be peers of each other: under "standard" the proposer chose them
// among the peers it saw (a star through one node: they see only it), and a pinned list names whom it
// names. Yet members must hear each other to agree on their list and to replicate. So the runtime
// hands every member it holds no session with to a `MemberReach`, and the reach opens one: a routed
// handshake sent to the routing table's next hop towards that member, with the Noise key its signed
// announcement names (announcements travel through every relay). The session it makes is a relayed
// one, sealed end to end between the two members, and every replication message then travels on it as
// on a direct one: the relays in between forward packets they cannot read, and the receiver knows
// the sender by the session, as always.
//
// Nothing is dialled without a signed key: where the node takes unsigned announcements, a key in one
// could be anybody's. Nor without a route yet (the next tick asks again).
//
// Of two members, only the smaller id dials the other (two routed handshakes crossing would leave
// each end on a session the other replaced); the larger is reached when the smaller dials it.
//
// A member the mesh is dialling again (its session was evicted: zere/connect/redial.hpp) is left to
// that re-dial, which goes to the member's own address, for one pause: a relayed session made meanwhile
// would end the re-dial and keep the pair on a path through a third node after a heal, and when that
// node was cut off next, the pair came apart with it (the re-dial of a relayed peer goes to its relay).
// A re-dial still going after the pause (the member moved, or its own address stays cut off) no longer
// holds the reach back.
//
// Bounds: a member is dialled at most once at a time, and again only `pause_ns` after its last
// attempt ended; at most kMaxReachDials dials are in flight per reach, and it remembers at most
// kMaxReachPeers members (the list has at most kMaxMembers; a full table drops what it no longer
// needs). Each dial ends within the node's handshake time-out and retries, or with the node.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::zere::node {
class ZereNode;
}

namespace qel::redex::replication {

inline constexpr size_t kMaxReachDials = 4;
inline constexpr size_t kMaxReachPeers = 64;
// The pause after a dial, in heartbeat intervals.
inline constexpr uint64_t kReachPauseIntervals = 10;

// Called with a member this node should hear; opens a session to it when there is none. Never waits.
using MemberReach = std::function<void(uint64_t peer)>;

MemberReach member_reach_of(const zere::node::ZereNode& node, uint64_t pause_ns);

// The nodes a reach could open a session to now, in ascending id order: every node but this one whose
// signed announcement names its key and towards which the routing table holds a route (none where
// unsigned announcements are taken). A "standard" open with too few peers of its own chooses among
// them too (members.hpp), so a node at the edge of a mesh (a leaf of a star) can be a member.
std::vector<uint64_t> reachable_over_routes(const zere::node::ZereNode& node);

// Why this node holds no session with `peer` although it is a member, for an error text: "no signed
// announcement of it names its key", "no route to it", or that a session is being opened over the
// route this node has to it (the smaller id of two members dials; the larger waits to be dialled).
std::string reach_gap(const zere::node::ZereNode& node, uint64_t peer);

}  // namespace qel::redex::replication
