#pragma once
// The agreed member list of a channel placed "standard".
//
// Under "standard" every node proposes a list itself, when it opens the channel: the `factor`
// smallest node ids among itself and the peers connected to it then (with too few peers, the nodes it
// reaches over the mesh's routes make up the rest: reach.hpp). Nodes that see different peers
// propose different lists, and two lists acting at once would make two logs of one name. So the
// nodes of a channel settle on one list across the whole mesh before any member acts on it:
//   - Every node holds one proposal: a list, the node whose choice it is (the proposer) and whether
//     its members agreed on it. Its heartbeats carry it (wire.hpp): a member's to the other members,
//     and, until its list is agreed, to every node it saw when it chose; a node outside the list it
//     holds tells those nodes for good. A node heard holding a proposal that loses to its own is
//     answered with its own, so a node that opens later, or that hears the channel only through
//     nodes outside every list (a relay, an introducer), learns it.
//   - The rule every node applies the same way (`wins_over`): an agreed list wins over one not
//     agreed (the first agreed keeps the name: its members may hold acknowledged entries); between
//     two lists not agreed, the one of the smaller proposer id wins; then the smaller list (ids
//     compared in order). A node that hears a proposal winning over its own, while its own list is
//     not agreed, takes it up: its runtime starts again on that list, as a member of it or outside
//     it (nothing was appended or voted on before). So in a connected mesh every node comes to hold
//     the proposal of the smallest id among the nodes that opened the channel, or the list agreed
//     first.
//   - A member agrees on the list it holds once every other member has been heard holding it, a
//     majority of the nodes it knew in the mesh when it opened the channel has been heard holding it
//     (below), and it has held it for kAgreeSettleIntervals intervals heard from nobody a proposal
//     that wins over it (a list already agreed by one of its members is taken at once): time for a
//     winning proposal made anywhere in the mesh at the same moment to reach it. Until then it
//     neither stands, nor votes, nor follows, nor serves, nor takes an append (an append waits for a
//     leader as before an election, then fails naming what is missing).
//   - The nodes it knew: every node it has seen in the mesh since replication was enabled (itself,
//     its peers and, where only signed announcements are taken, every node whose announcement it
//     held), kept by the manager (and on disk beside its channels: known_nodes.hpp) after the mesh's
//     tables forgot them; the kMaxKnownNodes smallest ids, fixed at the first open (a proposal taken
//     up keeps them). A node holding the
//     list tells, in its heartbeats while the list is not agreed, the nodes it heard holding it
//     (itself included; wire.hpp), and every node adds what it hears there for its own list, so the
//     count travels along the sessions the mesh has. Nodes that never open the channel count too:
//     every node with replication enabled answers a heartbeat naming a list for a name it has not
//     opened (unopened.hpp) with the proposal that wins among those it heard and the nodes heard
//     holding it, flagged, so that a member of the list does not read it as that member's own.
//     So a mesh cut before the channel opens acts on one side at most: a side that is no majority
//     of the nodes its members knew never agrees, acknowledges nothing and refuses appends saying
//     so; the sides meet again through any session (a node whose list is not agreed tells its
//     current peers too), and the side not agreed takes up the agreed list (`wins_over`) and reads
//     its log. A side of exactly half agrees on nothing until the sides meet. A side cut off long
//     enough before the channel opens that its tables forgot the other (peers evicted, announcements
//     expired) still counts it. What no count can settle: nodes new to the mesh that join one side
//     during the cut are known only there, and enough of them (the side's shortfall twice over) make
//     that side a majority of what its nodes know, beside the other.
//   - A node that counts no node but itself (it proved no peer: its sessions are ones it only
//     answered, whose ids it may not count) is a majority of what it knows alone, so the count says
//     nothing there: such a session may be a node holding the name's log already. So it agrees on its
//     list (its own id, with one copy) only once each node it held such a session with at its open
//     has been heard for the channel, or left the mesh's tables; an answer naming a winning list (the
//     log's agreed one) is taken up, and the node reads that log from outside. A node with no session
//     at all agrees alone at once, as a one-copy log of a node by itself always did.
//   - Once agreed, the list is this node's for the channel's life (and kept on disk, below). An
//     agreed list that loses to another agreed list (two parts of a mesh cut at the time each agreed)
//     stops: its member steps down, refuses every append naming both lists, and tells the other
//     members of its list of the winner, so that none of them goes on acknowledging as a majority.
// Messages other than heartbeats from a node outside the list, or from a member heard holding another
// list, are dropped, so an agreed list never counts such a node toward anything. Once agreed, the
// members replicate as under "pinned": a side of a cut mesh that cannot reach a majority of the
// agreed list elects nobody and refuses appends.
//
// Members need not hold sessions among themselves (the proposer saw them all, they do not see each
// other): a member opens one to each member it lacks over the mesh's routes (reach.hpp), so every
// member hears the others, relayed, and the list is agreed as any other.
//
// A persistent channel keeps its agreed list in `members` beside its `manifest` (u8
// count, the ids as u64 LE, the XXH3-64 of those bytes), and a later open holds that list as agreed
// instead of choosing again, so a member that restarts rejoins what it agreed to whatever peers it
// sees then; a heap-only member that restarts proposes afresh (its old log went with it) and takes up
// the agreed list it hears.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "redex/replication/error.hpp"

namespace qel::redex::replication {

inline constexpr const char* kMembersFile = "members";
inline constexpr size_t kMaxMembers = 16;
// How long a member holds its list, hearing no proposal that wins over it, before it agrees on it.
inline constexpr uint64_t kAgreeSettleIntervals = 3;
// The most nodes a node counts as known in the mesh when it opens a channel (the smallest ids).
inline constexpr size_t kMaxKnownNodes = 64;

// The list a node holds for a channel, whose choice it is, and whether its members agreed on it.
struct Proposal {
    std::vector<uint64_t> members;
    uint64_t proposer = 0;  // 0: not said (ranks after every proposer)
    bool agreed = false;
    friend bool operator==(const Proposal&, const Proposal&) = default;
};
// Whether `a` wins over `b` (see above): agreed first, then the smaller proposer, then the smaller list.
bool wins_over(const Proposal& a, const Proposal& b) noexcept;

// None when the file is missing, damaged or not a list of 1 to kMaxMembers ids.
std::optional<std::vector<uint64_t>> read_agreed_members(const std::filesystem::path& path);
Result<void, ReplicationError> write_agreed_members(const std::filesystem::path& path,
                                                    const std::vector<uint64_t>& ids);

// "[0x1, 0x2, 0x5]"
std::string members_text(const std::vector<uint64_t>& ids);

}  // namespace qel::redex::replication
