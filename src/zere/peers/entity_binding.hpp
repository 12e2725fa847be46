#pragma once
// Binding a peer's node id to its entity id. A node id is derived from an entity id, so a binding is
// accepted only when node id = derive_node_id(entity). The first binding of a node id wins; the same
// entity again is a no-op, another entity later is refused (a peer cannot take over an identity that
// answers under its node id). The signed hop-0 capability announcement is the caller in production;
// tests bind through here directly.

#include <cstdint>

#include "zere/peers/peers.hpp"

namespace qel::zere::peers {

enum class EntityBinding : uint8_t {
    Bound,           // new binding recorded (entity id and origin hash)
    AlreadyBound,    // the same entity was bound before
    Refused,         // another entity is bound to this node id
    NodeIdMismatch,  // the node id is not derived from the entity id
};

EntityBinding bind_peer_entity(PeerEntityMap& entity_ids, OriginNodeMap& origin_nodes, uint64_t node_id,
                               const EntityId& entity);
// The same, and a new binding wakes the waits on it.
inline EntityBinding bind_peer_entity(PeersComponent& peers, uint64_t node_id, const EntityId& entity) {
    const EntityBinding bound = bind_peer_entity(*peers.peer_entity_ids, *peers.origin_nodes, node_id, entity);
    if (bound == EntityBinding::Bound) peers.binding_waits->wake(node_id);
    return bound;
}

// Puts back the binding a peer's failure took, once the peer is heard again on its session: as
// bind_peer_entity, except that the origin entry is written only when the failure erased it
// (`origin`) and no other node took it meanwhile.
EntityBinding restore_peer_entity(PeerEntityMap& entity_ids, OriginNodeMap& origin_nodes, uint64_t node_id,
                                  const EntityId& entity, bool origin);

}  // namespace qel::zere::peers
