#pragma once
// The node's own announce loops.
//
// reannounce_loop: woken by every change of the served services; after the settle delay (which absorbs
// a burst of changes into one announcement) it announces with the loop's time to live and requests a
// pingwave burst. Idle while the node has no self handle, polling it every 200 ms after a trigger.
//
// nat_classification_loop: every period, while the node has a self handle, it classifies the NAT
// (unless the reflexive address is pinned) and announces with a time to live of 300 s, so peers learn a
// changed NAT type. It ends when the node is gone or shuts down. Its first pass comes at the node's own
// offset within the period (reannounce_offset_ns), so a fleet started at once does not re-announce at
// once.

#include <memory>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "zere/announce/state.hpp"

namespace qel::zere::traversal {
struct TraversalComponent;
}

namespace qel::zere::announce {

inline constexpr std::chrono::milliseconds kSelfHandlePoll{200};

// The re-announce time to live: 300 s without a base interval; otherwise 2 x max(base, min interval),
// the largest duration on overflow, and exactly 1 s when that is 1 s or less.
Duration reannounce_ttl(std::optional<Duration> base_interval, Duration min_interval);

// The first periodic pass of node `node_id`: in [floor, period], drawn from the node id, so the same
// for every life of a node and spread evenly over the nodes of a fleet. No earlier than `floor` (the
// least interval between two announcements: an earlier pass would only be deferred to it); the period
// itself when the floor is not below it.
inline constexpr uint64_t kReannounceOffsetSeed = 0x7265616e6e6f756eULL;
uint64_t reannounce_offset_ns(uint64_t node_id, uint64_t period_ns, uint64_t floor_ns) noexcept;

rt::Task<void> reannounce_loop(std::shared_ptr<AnnounceComponent> c, rt::watch::Receiver<uint64_t> trigger);

// The greeting of a newly connected peer: the stored announcement, if it can still be sent as it is;
// the base set, announced to every peer, when the node has announced nothing yet.
rt::Task<void> greet_peer(std::shared_ptr<AnnounceComponent> c, uint64_t peer);

// Makes this node's entity known to `peer` before calling it: the peer takes channel frames only from
// nodes whose signed announcement it holds. Sends the stored announcement again when it can be sent
// as it is (a copy the peer holds already is dropped there); a node with nothing to send (it never
// announced, or what it stored is out of date) announces its base set at once, to every peer: the same
// remedy a reply subscription applies to a target that has not pinned it. Used before enrollment and
// before each new reply subscription. The announce error, if any.
rt::Task<Result<void, AdapterError>> introduce_to_peer(std::shared_ptr<AnnounceComponent> c, uint64_t peer);

rt::Task<void> nat_classification_loop(std::shared_ptr<AnnounceComponent> c,
                                       std::weak_ptr<traversal::TraversalComponent> traversal);

}  // namespace qel::zere::announce
