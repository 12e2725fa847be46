#include "zere/peers/entity_binding.hpp"

#include "zere/identity/node_id.hpp"

namespace qel::zere::peers {

EntityBinding bind_peer_entity(PeerEntityMap& entity_ids, OriginNodeMap& origin_nodes, uint64_t node_id,
                               const EntityId& entity) {
    if (derive_node_id(entity) != node_id) return EntityBinding::NodeIdMismatch;
    EntityBinding outcome = EntityBinding::Bound;
    entity_ids.with_entry_locked(node_id, [&](EntityId* found, auto insert) {
        if (found)
            outcome = *found == entity ? EntityBinding::AlreadyBound : EntityBinding::Refused;
        else
            insert(entity);
    });
    if (outcome == EntityBinding::Bound) origin_nodes.insert_or_assign(derive_origin_hash(entity), node_id);
    return outcome;
}

}  // namespace qel::zere::peers
