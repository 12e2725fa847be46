#pragma once
// What peers advertised about themselves that traversal reads: the NAT tag, the reflexive address and
// the "relay-capable" tag of their capability announcements; and where a relay saw each of them (the
// "seen_at" a relay writes on the copies it passes on), which a node that advertises no reflexive
// address is dialled at.
//
// A node reads them from its capability index (the source installed at construction: a peer's
// indexed announcements in the index's order); announcements given by `insert` follow them (the
// namespace test driver copies each node's measured state to the others this way). Lookups walk the
// announcements in that order: the first exact NAT tag wins, the first present reflexive address wins.

#include <cstdint>
#include <functional>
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
    // The announcements a node's capability index holds for a peer, read at each lookup.
    using Source = std::function<std::vector<PeerAdvert>(uint64_t node_id)>;
    void set_source(Source source);

    // Adds one announcement of `node_id` (after the ones it already has).
    void insert(uint64_t node_id, PeerAdvert advert);
    // Forgets every announcement of `node_id` and where it was seen.
    void remove(uint64_t node_id);

    // Where the first relay of `node_id`'s latest announcement completed its handshake with it. At most
    // `kMaxObserved` nodes are kept: past that the one noted longest ago goes.
    void observe(uint64_t node_id, platform::SocketAddr addr);
    std::optional<platform::SocketAddr> observed_addr(uint64_t node_id) const;
    size_t observed_count() const;
    static constexpr size_t kMaxObserved = 4096;

    // The first exact NAT tag over the node's announcements; Unknown without one.
    NatType nat_type(uint64_t node_id) const;
    // The first reflexive address over the node's announcements.
    std::optional<platform::SocketAddr> reflex_addr(uint64_t node_id) const;
    // Some announcement of the node carries exactly "relay-capable".
    bool relay_capable(uint64_t node_id) const;

private:
    // The peer's announcements: the source's first, then the inserted ones.
    std::vector<PeerAdvert> announcements_of(uint64_t node_id) const;

    mutable std::mutex mu_;
    Source source_;
    std::unordered_map<uint64_t, std::vector<PeerAdvert>> by_node_;
    struct Observed {
        platform::SocketAddr addr;
        uint64_t order = 0;  // when noted, in notes
    };
    std::unordered_map<uint64_t, Observed> observed_;
    uint64_t next_order_ = 0;
};

}  // namespace qel::zere::traversal
