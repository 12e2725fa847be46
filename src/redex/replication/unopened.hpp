#pragma once
// The names a node with replication enabled answers for without having opened them.
//
// Under "standard" a list is agreed only once a majority of the nodes its members knew in the mesh
// has been heard holding it (members.hpp), and most of those nodes may never open the channel. So a
// node whose manager has replication enabled answers a heartbeat naming a list for a channel it has
// not opened: it holds the proposal that wins (`wins_over`) among those it heard for the channel, and
// the nodes it heard holding that one, and answers the sender with them (flagged as not opened, so
// that a member of the list does not read it as that member's own proposal).
//
// A peer can make up channel ids, so the table is capped: kMaxUnopenedNames names in all and
// kMaxUnopenedPerSender first heard from one node; a new name from a sender at its part is refused
// (counted). A full table drops a name opened here since first (its runtime answers for it now),
// else the one first heard longest ago (counted).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "redex/entry.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/wire.hpp"

namespace qel::redex::replication {

inline constexpr size_t kMaxUnopenedNames = 1024;
inline constexpr size_t kMaxUnopenedPerSender = 64;

struct UnopenedCounts {
    uint64_t refused = 0;  // a new name from a sender holding its part of the table
    uint64_t evicted = 0;  // a name dropped to make room
    size_t held = 0;
};

class UnopenedNames {
public:
    // A heartbeat `hb` naming a list, from `from`, for a channel this node (`self`) has not opened:
    // the answer to send back, or none (refused). `opened` tells which names are open here now.
    std::optional<Heartbeat> answer(uint64_t self, uint64_t from, const Heartbeat& hb, uint64_t wall_ms,
                                    const std::function<bool(const ChannelId&)>& opened);
    UnopenedCounts counts() const;

private:
    struct Name {
        Proposal held;
        std::set<uint64_t> backers;
        uint64_t sender = 0;  // who made the entry
        uint64_t order = 0;   // when first heard (a counter)
    };
    void make_room_locked(const std::function<bool(const ChannelId&)>& opened);

    mutable std::mutex lock_;
    std::map<ChannelId, Name> names_;
    std::map<uint64_t, size_t> per_sender_;
    uint64_t next_order_ = 0;
    UnopenedCounts counts_;
};

// Adds `from` and the backers a heartbeat reports to `into` (the nodes heard holding one list). Only
// ids of `known` are kept when it is not empty; at most kMaxHeartbeatBackers either way.
void add_backers(std::set<uint64_t>& into, uint64_t from, const std::vector<uint64_t>& reported,
                 const std::vector<uint64_t>& known);
// The smallest kMaxHeartbeatBackers of `backers`, for a heartbeat.
std::vector<uint64_t> backers_for_wire(const std::set<uint64_t>& backers);

}  // namespace qel::redex::replication
