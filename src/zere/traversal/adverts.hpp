#pragma once
// What peers advertised about themselves that traversal reads: the NAT tag, the reflexive address and
// the "relay-capable" tag of their capability announcements.
//
// This table stands where the capability index will answer these questions once announcements carry
// them; until then it is filled by `insert` (tests and the namespace test driver copy each node's
// measured state to the others). Lookups walk a peer's announcements in insertion order: the first
// exact NAT tag wins, the first present reflexive address wins.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net.hpp"
#include "zere/traversal/vocabulary.hpp"

namespace qel::zere::traversal {

struct PeerAdvert {
    std::vector<std::string> tags;
    std::optional<platform::SocketAddr> reflex_addr;
};

class PeerAdverts {
public:
    // Adds one announcement of `node_id` (after the ones it already has).
    void insert(uint64_t node_id, PeerAdvert advert);
    // Forgets every announcement of `node_id`.
    void remove(uint64_t node_id);

    // The first exact NAT tag over the node's announcements; Unknown without one.
    NatType nat_type(uint64_t node_id) const;
    // The first reflexive address over the node's announcements.
    std::optional<platform::SocketAddr> reflex_addr(uint64_t node_id) const;
    // Some announcement of the node carries exactly "relay-capable".
    bool relay_capable(uint64_t node_id) const;

private:
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, std::vector<PeerAdvert>> by_node_;
};

}  // namespace qel::zere::traversal
