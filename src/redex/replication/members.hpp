#pragma once
// The agreed member list of a channel placed "standard".
//
// Under "standard" every node chooses the members itself, when it opens the channel: the `factor`
// smallest node ids among itself and the peers connected to it then. Nodes that see different peers
// choose different lists, and two lists acting at once would make two logs of one name. So a list
// chosen is only a proposal until every member of it has been heard holding the same list (each
// member's heartbeat carries the list its node holds, wire.hpp). Until then the member neither
// stands, nor votes, nor follows, nor serves, nor takes an append; once every other member of its
// list has been heard holding it, the list is agreed and the member replicates as under "pinned".
// A member heard holding another list makes this node's appends fail at once with an error naming
// both lists; so does a node that chose a list without itself (it opens as an outside reader and
// takes part in nothing).
//
// A node holds one list per channel for the channel's life: a persistent channel keeps its agreed
// list in `members` beside its `manifest` (u8 count, the ids as u64 LE, the XXH3-64 of those
// bytes), and a later open takes that list instead of choosing again, so a member that restarts
// rejoins what it agreed to whatever peers it sees then. Two lists that are both agreed therefore
// share no node: each of their members holds that one list. What this cannot tell apart: two
// groups of nodes that never see each other's members (a mesh joined only through nodes outside
// both lists, or cut in two) agree on two lists and keep two logs; and a heap-only member that
// restarts chooses afresh (its old log went with it), so it may later be counted in a second list.
// Messages from a member heard holding another list are dropped, so an agreed list never counts
// such a node toward anything.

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

// None when the file is missing, damaged or not a list of 1 to kMaxMembers ids.
std::optional<std::vector<uint64_t>> read_agreed_members(const std::filesystem::path& path);
Result<void, ReplicationError> write_agreed_members(const std::filesystem::path& path,
                                                    const std::vector<uint64_t>& ids);

// "[0x1, 0x2, 0x5]"
std::string members_text(const std::vector<uint64_t>& ids);

}  // namespace qel::redex::replication
