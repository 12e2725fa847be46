#pragma once
// NAT classification: two connected peers are asked at once from where they see this node (reflex
// probes); their answers, compared with each other and with the bound local address, give "open",
// "cone" or "symmetric". The result and the last observed address are stored on the node, unless an
// operator pinned the reflexive address (the override), which reports "open" and that address.
//
// Lock order: `reflex_lock`, then the shards of the upgrade table.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::traversal {

// The classification of `observations` (fewer than two: Unknown):
//   - Open when some observation equals the local address (IPv4: address bytes and port; IPv6: the 16
//     address bytes and port). With an unspecified local address an observation counts when its port
//     is the local port and its IP address is one of `host_addresses`: a port-preserving NAT in front
//     of a wildcard-bound socket must not pass for no NAT at all.
//   - else Cone when every observation has the first one's port;
//   - else Symmetric.
NatType classify_nat(const SocketAddr& local, std::span<const SocketAddr> observations,
                     std::span<const SocketAddr> host_addresses);

// Stores `type`; when the stored value changes, every upgrade entry gets failures 0, done cleared and
// next attempt now (in flight unchanged). The caller holds `reflex_lock`.
void set_nat_type(TraversalComponent& layer, NatType type);

// Under `reflex_lock`: with no override active, at least two observations and a candidate,
// stores the type and the candidate as the reflexive address; otherwise nothing.
void store_nat_classification(TraversalComponent& layer, NatType type, std::optional<SocketAddr> candidate,
                              size_t observations);

// One sweep (never fails, reports nothing): one at a time per node; nothing while an override is
// active or with fewer than two peers on a direct path; probes the first two such peers concurrently,
// all within the classification deadline (past it nothing is stored).
rt::Task<void> reclassify_nat(std::shared_ptr<TraversalComponent> layer);

// Pins the reflexive address: "open" and `addr`, sweeps change nothing until cleared.
void set_reflex_override(TraversalComponent& layer, const SocketAddr& addr);
// Removes the pin ("unknown", no address); nothing when none is installed.
void clear_reflex_override(TraversalComponent& layer);

}  // namespace qel::zere::traversal
